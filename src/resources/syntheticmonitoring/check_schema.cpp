// The attribute schema of orvane_synthetic_monitoring_check.
#include "internal.h"
#include "schema/validation.h"

namespace syntheticmonitoring {
namespace {

using schema::Attr;
using schema::Schema;
using schema::Value;

// A public resolver the DNS checks ask unless told otherwise.
constexpr const char* kDefaultDNSServer = "resolver.orvane.cloud";

// Exactly one of Optional and Required is set, as both follow the same flag. There is no Default,
// so an omitted attribute stays unset. The flags are positional: a secret that may be left out
// passes false, true (client_key, bearer_token), a mandatory one true, true (password). Designated
// initializers must follow the order in which the struct declares its members, here and in the
// other helpers.
std::shared_ptr<Schema> text(std::string description, bool required = false, bool sensitive = false) {
  return Attr({.Type = schema::TypeString, .Optional = !required, .Required = required, .Sensitive = sensitive,
               .Description = std::move(description)});
}
// Takes no required flag, because a default only has meaning for an attribute that may be left
// out.
std::shared_ptr<Schema> textDefault(std::string description, std::string def) {
  return Attr({.Type = schema::TypeString, .Optional = true, .Default = Value(std::move(def)),
               .Description = std::move(description)});
}
// Defaults to false unless told otherwise, so an omitted flag and one written as false give the
// same value. Attributes that start switched on, such as ptr_lookup and enabled, must pass true.
std::shared_ptr<Schema> flag(std::string description, bool def = false) {
  return Attr({.Type = schema::TypeBool, .Optional = true, .Default = Value(def), .Description = std::move(description)});
}
// The int64_t parameter fixes the type stored in Value, so callers can write plain literals such
// as 53. Attributes built directly through Attr spell out int64_t{...} to the same effect.
std::shared_ptr<Schema> integer(std::string description, int64_t def) {
  return Attr({.Type = schema::TypeInt, .Optional = true, .Default = Value(def), .Description = std::move(description)});
}
// Elem is a Schema here, so the elements are plain strings, whereas blocks and blockList pass a
// Resource with named attributes. As a set the value ignores order and holds each string once,
// even where a description speaks of a list.
std::shared_ptr<Schema> texts(std::string description) {
  return Attr({.Type = schema::TypeSet, .Optional = true, .Description = std::move(description),
               .Elem = Attr({.Type = schema::TypeString})});
}
// Wraps attributes as the element type of a nested block. Only Schema is filled in, since a nested
// block gets no operations of its own; those are set on the resources in registry.cpp.
std::shared_ptr<schema::Resource> block(schema::SchemaMap attrs) {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = std::move(attrs);
  return r;
}
// A set of blocks; maxItems 0: no limit.
std::shared_ptr<Schema> blocks(std::shared_ptr<schema::Resource> elem, int maxItems, std::string description,
                               bool required = false) {
  // The required flag governs whether the block itself must be present; attributes inside carry
  // their own flags. For example, basic_auth may be left out, but once written it needs both
  // username and password.
  return Attr({.Type = schema::TypeSet, .Optional = !required, .Required = required,
               .Description = std::move(description), .Elem = std::move(elem), .MaxItems = maxItems});
}
// Unlike a set, a list keeps the written order and repeated elements, so it serves the MultiHTTP
// entries, assertions and variables. No MaxItems is given.
std::shared_ptr<Schema> blockList(std::shared_ptr<schema::Resource> elem, std::string description) {
  return Attr({.Type = schema::TypeList, .Optional = true, .Description = std::move(description),
               .Elem = std::move(elem)});
}

// Holds the pieces that check kinds have in common as members, and builds one block per kind in
// the methods. The members are shared pointers, so each use hangs the same node into the tree: an
// edit to tls changes http, tcp and grpc together. Nothing here may modify a member for one kind
// only; build a separate block for that.
struct Blocks {
  // One attribute shared by dns, http, ping, tcp and grpc. The traceroute, multihttp and scripted
  // blocks have no ip_version, so code that reads the settings can't expect it in each kind.
  std::shared_ptr<Schema> ipVersion = textDefault(
      "Options are `V4`, `V6`, `Any`. Specifies whether the corresponding check will be performed using IPv4 or IPv6. "
      "The `Any` value indicates that IPv6 should be used, falling back to IPv4 if that's not available.",
      "V4");
  // Every attribute is optional, so an empty tls_config is accepted and leaves certificate
  // validation on. Only client_key is marked sensitive; the two certificates are not.
  std::shared_ptr<schema::Resource> tls = block({
      {"insecure_skip_verify", flag("Disable target certificate validation.")},
      {"ca_cert", text("CA certificate in PEM format.")},
      {"client_cert", text("Client certificate in PEM format.")},
      {"client_key", text("Client key in PEM format.", false, true)},
      {"server_name", text("Used to verify the hostname for the targets.")},
  });
  // Serves the three record sections of a DNS reply. Answer and authority take at most one such
  // block, additional takes any number.
  std::shared_ptr<schema::Resource> rrValidator = block({
      {"fail_if_matches_regexp", texts("Fail if value matches regex.")},
      {"fail_if_not_matches_regexp", texts("Fail if value does not match regex.")},
  });
  // Used for both the matching and the not-matching header rules of http, so a change here alters
  // both. With allow_missing left out, the value is false.
  std::shared_ptr<schema::Resource> headerMatch = block({
      {"header", text("Header name.", true)},
      {"regexp", text("Regex that header value should match.", true)},
      {"allow_missing", flag("Allow header to be missing from responses.")},
  });
  std::shared_ptr<schema::Resource> basicAuth = block({
      {"username", text("Basic auth username.", true)},
      {"password", text("Basic auth password.", true, true)},
  });
  std::shared_ptr<schema::Resource> queryResponse = block({
      {"send", text("Data to send.", true)},
      {"expect", text("Response to expect.", true)},
      {"start_tls", flag("Upgrade TCP connection to TLS.")},
  });

  // Each call makes a new attribute around the same tls element, with at most one block allowed.
  std::shared_ptr<Schema> tlsConfig() const { return blocks(tls, 1, "TLS config."); }

  // Because the defaults cover the basic query, an empty dns block is complete: it asks
  // kDefaultDNSServer on port 53 over UDP for an A record, using V4. The attributes without a
  // default, such as valid_r_codes and the validators, stay unset and have to be told apart from
  // written ones by the reader.
  std::shared_ptr<schema::Resource> dns() const {
    return block({
        {"ip_version", ipVersion},
        {"source_ip_address", text("Source IP address.")},
        {"server", textDefault("DNS server address to target.", kDefaultDNSServer)},
        {"port", integer("Port to target.", 53)},
        {"record_type",
         textDefault("One of `ANY`, `A`, `AAAA`, `CNAME`, `MX`, `NS`, `PTR`, `SOA`, `SRV`, `TXT`.", "A")},
        {"protocol", textDefault("`TCP` or `UDP`.", "UDP")},
        {"valid_r_codes",
         texts("List of valid response codes. Options include `NOERROR`, `BADALG`, `BADMODE`, `BADKEY`, `BADCOOKIE`, "
               "`BADNAME`, `BADSIG`, `BADTIME`, `BADTRUNC`, `BADVERS`, `FORMERR`, `NOTIMP`, `NOTAUTH`, `NOTZONE`, "
               "`NXDOMAIN`, `NXRRSET`, `REFUSED`, `SERVFAIL`, `YXDOMAIN`, `YXRRSET`.")},
        {"validate_answer_rrs", blocks(rrValidator, 1, "Validate response answer.")},
        {"validate_authority_rrs", blocks(rrValidator, 1, "Validate response authority.")},
        {"validate_additional_rrs", blocks(rrValidator, 0, "Validate additional matches.")},
    });
  }

  // An empty block means a GET over V4 that follows redirects, as no_follow_redirects defaults to
  // false. Here headers is a set of single strings, while multihttp uses blocks with name and
  // value, so the two can't be read by the same code. The valid_status_codes attribute is built by
  // hand because its elements are integers and texts only makes strings.
  std::shared_ptr<schema::Resource> http() const {
    return block({
        {"ip_version", ipVersion},
        {"tls_config", tlsConfig()},
        {"method",
         textDefault("Request method. One of `GET`, `CONNECT`, `DELETE`, `HEAD`, `OPTIONS`, `POST`, `PUT`, `TRACE`",
                     "GET")},
        {"headers", texts("The HTTP headers set for the probe.")},
        {"body", text("The body of the HTTP request used in probe.")},
        {"no_follow_redirects", flag("Do not follow redirects.")},
        {"basic_auth", blocks(basicAuth, 1, "Basic auth settings.")},
        {"bearer_token", text("Token for use with bearer authorization header.", false, true)},
        {"proxy_url", text("Proxy URL.")},
        {"proxy_connect_headers", texts("The HTTP headers sent to the proxy URL")},
        {"fail_if_ssl", flag("Fail if SSL is present.")},
        {"fail_if_not_ssl", flag("Fail if SSL is not present.")},
        {"valid_status_codes",
         Attr({.Type = schema::TypeSet, .Optional = true,
               .Description = "Accepted status codes. If unset, defaults to 2xx.",
               .Elem = Attr({.Type = schema::TypeInt})})},
        {"valid_http_versions", texts("List of valid HTTP versions. Options include `HTTP/1.0`, `HTTP/1.1`, `HTTP/2.0`")},
        {"fail_if_body_matches_regexp",
         texts("List of regexes. If any match the response body, the check will fail.")},
        {"fail_if_body_not_matches_regexp",
         texts("List of regexes. If any do not match the response body, the check will fail.")},
        {"fail_if_header_matches_regexp", blocks(headerMatch, 0, "Check fails if headers match.")},
        {"fail_if_header_not_matches_regexp", blocks(headerMatch, 0, "Check fails if headers do not match.")},
        {"cache_busting_query_param_name",
         text("The name of the query parameter used to prevent the server from using a cached response. Each probe "
              "will assign a random value to this parameter each time a request is made.")},
    });
  }

  std::shared_ptr<schema::Resource> ping() const {
    return block({
        {"ip_version", ipVersion},
        {"source_ip_address", text("Source IP address.")},
        {"payload_size", integer("Payload size.", 0)},
        {"dont_fragment", flag("Set the DF-bit in the IP-header. Only works with ipV4.")},
    });
  }

  // The tls flag and the tls_config block are independent attributes: writing tls_config does not
  // switch tls on in this schema, and tls may be true without a tls_config.
  std::shared_ptr<schema::Resource> tcp() const {
    return block({
        {"ip_version", ipVersion},
        {"tls_config", tlsConfig()},
        {"source_ip_address", text("Source IP address.")},
        {"tls", flag("Whether or not TLS is used when the connection is initiated.")},
        {"query_response",
         blocks(queryResponse, 0, "The query sent in the TCP probe and the expected associated response.")},
    });
  }

  // The one kind whose flag starts as true: hostnames are looked up unless ptr_lookup is set to
  // false.
  std::shared_ptr<schema::Resource> traceroute() const {
    return block({
        {"max_hops", integer("Maximum TTL for the trace", 64)},
        {"max_unknown_hops", integer("Maximum number of hosts to travers that give no response", 15)},
        {"ptr_lookup", flag("Reverse lookup hostnames from IP addresses", true)},
    });
  }

  // The only kind with a required attribute directly in its block, so an empty scripted block is
  // not valid, while an empty ping block is.
  std::shared_ptr<schema::Resource> scripted() const { return block({{"script", text("", true)}}); }

  std::shared_ptr<schema::Resource> grpc() const {
    return block({
        {"ip_version", ipVersion},
        {"tls", flag("Whether or not TLS is used when the connection is initiated.")},
        {"tls_config", tlsConfig()},
        {"service", text("gRPC service.")},
    });
  }

  // Assembled from the inside out: request, assertion and variable are finished first, then placed
  // in entry, which becomes the element of entries. Each of these blocks is used once, so they are
  // locals and not members of Blocks.
  std::shared_ptr<schema::Resource> multihttp() const {
    // Builds a separate block per call, because the descriptions differ: "query field" gives "Name
    // of the query field to send". The std::string conversion is needed, as two character pointers
    // can't be joined with +.
    auto nameValue = [](const char* what) {
      return block({
          {"name", text(std::string("Name of the ") + what + " to send", true)},
          {"value", text(std::string("Value of the ") + what + " to send", true)},
      });
    };
    // Unlike in http, method has no default here and must be written for each request, together
    // with url.
    auto request = block({
        {"method", text("The HTTP method to use", true)},
        {"url", text("The URL for the request", true)},
        {"headers", blocks(nameValue("header"), 0, "The headers to send with the request")},
        {"query_fields", blocks(nameValue("query field"), 0, "Query fields to send with the request")},
        {"body", blocks(block({
                            {"content_type", text("The content type of the body")},
                            {"content_encoding", text("The content encoding of the body")},
                            {"payload", text("The body payload")},
                        }),
                        0, "The body of the HTTP request used in probe.")},
    });
    // Only type is required. The other attributes have no default, so whatever an assertion leaves
    // out remains unset.
    auto assertion = block({
        {"type", text("The type of assertion to make: TEXT, JSON_PATH_VALUE, JSON_PATH_ASSERTION, REGEX_ASSERTION",
                      true)},
        {"subject",
         text("The subject of the assertion: RESPONSE_HEADERS, HTTP_STATUS_CODE, RESPONSE_BODY")},
        {"condition", text("The condition of the assertion: NOT_CONTAINS, EQUALS, STARTS_WITH, ENDS_WITH, TYPE_OF, "
                           "CONTAINS")},
        {"expression", text("The expression of the assertion. Should start with $.")},
        {"value", text("The value of the assertion")},
    });
    // Both expression and attribute are optional because the type decides which one applies:
    // JSON_PATH and REGEX use expression, CSS_SELECTOR uses attribute.
    auto variable = block({
        {"type", text("The method of finding the variable value to extract. JSON_PATH, REGEX, CSS_SELECTOR", true)},
        {"name", text("The name of the variable to extract")},
        {"expression", text("The expression to when finding the variable. Should start with $. Only use when type is "
                            "JSON_PATH or REGEX")},
        {"attribute", text("The attribute to use when finding the variable value. Only used when type is "
                           "CSS_SELECTOR")},
    });
    // The request is limited to one per entry, so several requests need several entries, each with
    // its own assertions and variables.
    auto entry = block({
        {"request", blocks(request, 1, "An individual MultiHTTP request")},
        {"assertions", blockList(assertion, "Assertions to make on the request response")},
        {"variables", blockList(variable, "Variables to extract from the request response")},
    });
    return block({{"entries", blockList(entry, "")}});
  }
};

}  // namespace

const std::shared_ptr<schema::Resource>& checkSettingsBlock() {
  // The lambda runs on the first call only, and C++ makes that initialization thread-safe. Later
  // calls return the same pointer, so the tree must be treated as read-only: a change would reach
  // each schema that refers to it.
  static const std::shared_ptr<schema::Resource> settings = [] {
    // Lives only until the lambda returns. The finished tree keeps the shared pieces alive through
    // its own pointers.
    const Blocks b;
    // The keys have to agree with kCheckKinds. The limit of one applies to each key separately:
    // one dns and one http block together pass it, so the rule that exactly one kind is set needs
    // a check across the keys, which is the task of resourceCheckCustomizeDiff.
    return block({
        {"dns", blocks(b.dns(), 1,
                       "Settings for DNS check. The target must be a valid hostname (or IP address for `PTR` "
                       "records).")},
        {"http", blocks(b.http(), 1, "Settings for HTTP check. The target must be a URL (http or https).")},
        {"ping", blocks(b.ping(), 1,
                        "Settings for ping (ICMP) check. The target must be a valid hostname or IP address.")},
        {"tcp", blocks(b.tcp(), 1,
                       "Settings for TCP check. The target must be of the form `<host>:<port>`, where the host "
                       "portion must be a valid hostname or IP address.")},
        {"traceroute", blocks(b.traceroute(), 1,
                              "Settings for traceroute check. The target must be a valid hostname or IP address")},
        {"multihttp", blocks(b.multihttp(), 1,
                             "Settings for MultiHTTP check. The target must be a URL (http or https)")},
        {"scripted", blocks(b.scripted(), 1, "Settings for scripted check.")},
        {"grpc", blocks(b.grpc(), 1,
                        "Settings for gRPC Health check. The target must be of the form `<host>:<port>`, where the "
                        "host portion must be a valid hostname or IP address.")},
    });
  }();
  return settings;
}

bool timeoutDiffSuppress(const std::string&, const std::string& oldValue, const std::string& newValue,
                         const schema::ResourceData& d) {
  // These paths repeat the keys of checkSettingsBlock as text, so renaming settings, multihttp or
  // scripted there must be followed here; the compiler won't notice a mismatch.
  const bool longRunning = d.GetOk("settings.0.multihttp.0").second || d.GetOk("settings.0.scripted").second;
  // True means the difference is ignored. With a scripted check, 5000 to 3000 is ignored, but 5000
  // to 4000 and 3000 to 5000 still count as changes, and for a dns check so does 5000 to 3000.
  // Only the two values are visible here, so a 3000 written by the user is treated like the
  // default.
  if (longRunning && oldValue == "5000" && newValue == "3000") return true;
  return oldValue == newValue;
}

// The map is new on each call, but the element of settings is the shared block from
// checkSettingsBlock, so callers may change top-level entries and must leave that element alone.
// The defaults give an enabled check that runs every 60000 ms with a 3000 ms timeout. The timeout
// is tied to timeoutDiffSuppress, whose literal 3000 must follow any change of the default.
schema::SchemaMap checkSchema() {
  return {
      {"id", Attr({.Type = schema::TypeString, .Computed = true, .Description = "The ID of the check."})},
      {"tenant_id", Attr({.Type = schema::TypeInt, .Computed = true, .Description = "The tenant ID of the check."})},
      {"job", text("Name used for job label.", true)},
      {"target", text("Hostname to ping.", true)},
      {"frequency",
       Attr({.Type = schema::TypeInt, .Optional = true, .Default = Value(int64_t{60000}),
             .Description = "How often the check runs in milliseconds (the value is not truly a \"frequency\" but "
                            "rather a \"period\"). The minimum acceptable value is 1 second (1000 ms), and the "
                            "maximum is 1 hour (3600000 ms).",
             .ValidateFunc = schema::validation::IntBetween(1000, 3600000)})},
      {"timeout", Attr({.Type = schema::TypeInt, .Optional = true, .Default = Value(int64_t{3000}),
                        .Description = "Specifies the maximum running time for the check in milliseconds. The "
                                       "minimum acceptable value is 1 second (1000 ms), and the maximum 10 seconds "
                                       "(10000 ms).",
                        .DiffSuppressFunc = timeoutDiffSuppress})},
      {"enabled", flag("Whether to enable the check.", true)},
      {"alert_sensitivity",
       textDefault("Can be set to `none`, `low`, `medium`, or `high` to correspond to the check alert levels.",
                   "none")},
      {"basic_metrics_only",
       flag("Metrics are reduced by default. Set this to `false` if you'd like to publish all metrics. We maintain a "
            "full list of metrics collected for each.",
            true)},
      {"probes", Attr({.Type = schema::TypeSet, .Required = true,
                       .Description = "List of probe location IDs where this target will be checked from.",
                       .Elem = Attr({.Type = schema::TypeInt})})},
      {"labels", Attr({.Type = schema::TypeMap, .Optional = true,
                       .Description = "Custom labels to be included with collected metrics and logs. The maximum "
                                      "number of labels that can be specified per check is 5. These are applied, "
                                      "along with the probe-specific labels, to the outgoing metrics. The names and "
                                      "values of the labels cannot be empty, and the maximum length is 32 bytes.",
                       .Elem = Attr({.Type = schema::TypeString})})},
      {"settings", blocks(checkSettingsBlock(), 1, "Check settings. Should contain exactly one nested block.", true)},
  };
}

}  // namespace syntheticmonitoring
