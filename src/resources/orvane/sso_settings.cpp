/*
 * Keeps the SSO settings of one identity provider on the server in step with a resource that holds
 * them in an OAuth2 or a SAML block. The provider name selects the block, its schema and its
 * rules, and also serves as the resource id. A write fills in the unset attributes of the block,
 * checks them against the provider's rules, sends them as flat JSON and then reads back. A read
 * converts the server's key names to schema names and lets the block already in state decide which
 * values to take over, so its result differs after an import, when no block exists yet.
 */
#include <fmt/format.h>

#include <cctype>

#include "client/sso_settings/sso_settings_client.h"
#include "models/models.h"
#include "resources/orvane/internal.h"
#include "schema/validation.h"

namespace orvane {

using schema::Attr;
using schema::Diagnostics;
using schema::ResourceData;
using schema::Value;

namespace {

// Both names serve as schema attributes in resourceSSOSettings and as lookup keys returned by
// getSettingsKey, so a renamed block must change here and not at one of those places.
constexpr const char* kOAuth2Key = "oauth2_settings";
constexpr const char* kSAMLKey = "saml_settings";
// A provider added here also has to be added to both provider_name lists in resourceSSOSettings,
// or the schema refuses it, and to ssoProviderRules, because a provider without rules passes
// validation unchecked. SAML is absent since it has its own block.
const std::vector<std::string> kOAuth2Providers{"github", "gitlab", "google", "azuread", "okta", "generic_oauth"};

// The comparison is exact, so "GitHub" with capitals does not count as an OAuth2 provider.
bool isOAuth2(const std::string& provider) {
  return std::find(kOAuth2Providers.begin(), kOAuth2Providers.end(), provider) != kOAuth2Providers.end();
}

// ---- attribute tables ----

std::shared_ptr<schema::Schema> text(std::string description, bool sensitive = false) {
  // There is no default, so an omitted text can be told from a configured one: it is null, which
  // complete() replaces before a write and which makes ReadSSOSettings leave the attribute alone.
  return Attr(
      {.Type = schema::TypeString, .Optional = true, .Sensitive = sensitive, .Description = std::move(description)});
}
std::shared_ptr<schema::Schema> flag(std::string description) {
  // Without a default, an omitted flag is null and not false. The difference matters on read,
  // where null is skipped but false is refreshed from the server.
  return Attr({.Type = schema::TypeBool, .Optional = true, .Description = std::move(description)});
}
std::shared_ptr<schema::Schema> enabled(std::string description) {
  // The default of true keeps an omitted attribute from being null. Otherwise complete() would
  // fill in false and a block that doesn't mention the attribute would switch the provider off.
  return Attr(
      {.Type = schema::TypeBool, .Optional = true, .Default = Value(true), .Description = std::move(description)});
}

// The attribute names are also the keys of the JSON sent to the server, and a read finds an
// attribute by comparing its name with the output of toSnake, so names must be in the form that
// toSnake produces. Each call builds a new object.
std::shared_ptr<schema::Resource> oauth2SettingsSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = {
      {"enabled", enabled("Define whether this configuration is enabled for the specified provider.")},
      {"client_id",
       Attr({.Type = schema::TypeString, .Required = true, .Description = "The client Id of your OAuth2 app."})},
      {"client_secret", text("The client secret of your OAuth2 app.", true)},
      {"allowed_organizations", text("List of comma- or space-separated organizations. The user should be a member of "
                                     "at least one organization to log in.")},
      {"allowed_domains",
       text("List of comma- or space-separated domains. The user should belong to at least one domain to log in.")},
      {"auth_url", text("The authorization endpoint of your OAuth2 provider. Required for azuread, okta and "
                        "generic_oauth providers.")},
      {"auth_style", text("It determines how client_id and client_secret are sent to Oauth2 provider. Possible values "
                          "are AutoDetect, InParams, InHeader. By default, AutoDetect is used.")},
      {"token_url",
       text("The token endpoint of your OAuth2 provider. Required for azuread, okta and generic_oauth providers.")},
      {"scopes", text("List of comma- or space-separated OAuth2 scopes.")},
      {"empty_scopes", flag("If enabled, no scopes will be sent to the OAuth2 provider.")},
      {"allowed_groups",
       text("List of comma- or space-separated groups. The user should be a member of at least one group to log in. "
            "For Generic OAuth, if you configure allowed_groups, you must also configure groups_attribute_path.")},
      {"api_url",
       text("The user information endpoint of your OAuth2 provider. Required for okta and generic_oauth providers.")},
      {"role_attribute_path", text("JMESPath expression to use for role lookup.")},
      {"name", text("Helpful if you use more than one identity providers or SSO protocols.")},
      {"allow_sign_up", flag("If not enabled, only existing users can log in using OAuth.")},
      {"auto_login", flag("Log in automatically, skipping the login screen.")},
      {"signout_redirect_url", text("The URL to redirect the user to after signing out from Orvane.")},
      {"email_attribute_name", text("Name of the key to use for user email lookup within the attributes map of OAuth2 "
                                    "ID token. Only applicable to Generic OAuth.")},
      {"email_attribute_path", text("JMESPath expression to use for user email lookup from the user information. Only "
                                    "applicable to Generic OAuth.")},
      {"name_attribute_path", text("JMESPath expression to use for user name lookup from the user ID token. This name "
                                   "will be used as the user's display name. Only applicable to Generic OAuth.")},
      {"login_attribute_path", text("JMESPath expression to use for user login lookup from the user ID token. Only "
                                    "applicable to Generic OAuth.")},
      {"id_token_attribute_name", text("The name of the key used to extract the ID token from the returned OAuth2 "
                                       "token. Only applicable to Generic OAuth.")},
      {"role_attribute_strict",
       flag("If enabled, denies user login if the Orvane role cannot be extracted using Role attribute path.")},
      {"allow_assign_orvane_admin",
       flag("If enabled, it will automatically sync the Orvane server administrator role.")},
      {"skip_org_role_sync", flag("Prevent synchronizing users' organization roles from your IdP.")},
      {"define_allowed_groups", flag("Define allowed groups.")},
      {"define_allowed_teams_ids", flag("Define allowed teams ids.")},
      {"use_pkce",
       flag(
           "If enabled, Orvane will use Proof Key for Code Exchange (PKCE) with the OAuth2 Authorization Code Grant.")},
      {"use_refresh_token", flag("If enabled, Orvane will fetch a new access token using the refresh token provided by "
                                 "the OAuth2 provider.")},
      {"tls_client_ca",
       text("The path to the trusted certificate authority list. Is not applicable on the cloud service.")},
      {"tls_client_cert", text("The path to the certificate. Is not applicable on the cloud service.")},
      {"tls_client_key", text("The path to the key. Is not applicable on the cloud service.")},
      {"tls_skip_verify_insecure", flag("If enabled, the client accepts any certificate presented by the server and "
                                        "any host name in that certificate. You should only use this for testing, "
                                        "because this mode leaves SSL/TLS susceptible to man-in-the-middle attacks.")},
      {"groups_attribute_path", text("JMESPath expression to use for user group lookup. If you configure "
                                     "allowed_groups, you must also configure groups_attribute_path.")},
      {"teams_url",
       text("The URL used to query for Team Ids. If not set, the default value is /teams. If you configure teams_url, "
            "you must also configure team_ids_attribute_path. Only applicable to Generic OAuth.")},
      {"team_ids_attribute_path", text("The JMESPath expression to use for Orvane Team Id lookup within the results "
                                       "returned by the teams_url endpoint. Only applicable to Generic OAuth.")},
      {"team_ids",
       text("String list of Team Ids. If set, the user must be a member of one of the given teams to log in. If you "
            "configure team_ids, you must also configure teams_url and team_ids_attribute_path.")},
      {"custom", Attr({.Type = schema::TypeMap,
                       .Optional = true,
                       .Description = "Custom fields to configure for OAuth2 such as the force_use_graph_api field.",
                       .Elem = Attr({.Type = schema::TypeString})})},
  };
  return r;
}

// Unlike the OAuth2 block this one has no "custom" map, so a server key that matches none of these
// names is dropped on read.
std::shared_ptr<schema::Resource> samlSettingsSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = {
      {"enabled", enabled("Define whether this configuration is enabled for SAML.")},
      {"name", text("Name used to refer to the SAML authentication.")},
      {"single_logout", flag("Whether SAML Single Logout is enabled.")},
      {"allow_sign_up", flag("Whether to allow new Orvane user creation through SAML login. If set to false, then only "
                             "existing Orvane users can log in with SAML.")},
      {"auto_login", flag("Whether SAML auto login is enabled.")},
      {"allow_idp_initiated", flag("Whether SAML IdP-initiated login is allowed.")},
      {"certificate", text("Base64-encoded string for the SP X.509 certificate.", true)},
      {"certificate_path", text("Path for the SP X.509 certificate.")},
      {"private_key", text("Base64-encoded string for the SP private key.", true)},
      {"private_key_path", text("Path for the SP private key.")},
      {"signature_algorithm", text("Signature algorithm used for signing requests to the IdP. Supported values are "
                                   "rsa-sha1, rsa-sha256, rsa-sha512.")},
      {"idp_metadata", text("Base64-encoded string for the IdP SAML metadata XML.")},
      {"idp_metadata_path", text("Path for the IdP SAML metadata XML.")},
      {"idp_metadata_url", text("URL for the IdP SAML metadata XML.")},
      {"max_issue_delay",
       text("Duration, since the IdP issued a response and the SP is allowed to process it. For example: 90s, 1h.")},
      {"metadata_valid_duration", text("Duration, for how long the SP metadata is valid. For example: 48h, 5d.")},
      {"relay_state", text("Relay state for IdP-initiated login. Should match relay state configured in IdP.")},
      {"assertion_attribute_name",
       text("Friendly name or name of the attribute within the SAML assertion to use as the user name. Alternatively, "
            "this can be a template with variables that match the names of attributes within the SAML assertion.")},
      {"assertion_attribute_login",
       text("Friendly name or name of the attribute within the SAML assertion to use as the user login handle.")},
      {"assertion_attribute_email",
       text("Friendly name or name of the attribute within the SAML assertion to use as the user email.")},
      {"assertion_attribute_groups",
       text("Friendly name or name of the attribute within the SAML assertion to use as the user groups.")},
      {"assertion_attribute_role",
       text("Friendly name or name of the attribute within the SAML assertion to use as the user roles.")},
      {"assertion_attribute_org",
       text("Friendly name or name of the attribute within the SAML assertion to use as the user organization.")},
      {"allowed_organizations", text("List of comma- or space-separated organizations. User should be a member of at "
                                     "least one organization to log in.")},
      {"org_mapping",
       text("List of comma- or space-separated Organization:OrgId:Role mappings. Organization can be * meaning “All "
            "users”. Role is optional and can have the following values: Viewer, Editor or Admin.")},
      {"role_values_none", text("List of comma- or space-separated roles that will be mapped to the None role.")},
      {"role_values_viewer", text("List of comma- or space-separated roles that will be mapped to the Viewer role.")},
      {"role_values_editor", text("List of comma- or space-separated roles that will be mapped to the Editor role.")},
      {"role_values_admin", text("List of comma- or space-separated roles that will be mapped to the Admin role.")},
      {"role_values_orvane_admin",
       text("List of comma- or space-separated roles that will be mapped to the Orvane server administrator role.")},
      {"name_id_format", text("The Name ID Format to request within the SAML assertion. Defaults to "
                              "urn:oasis:names:tc:SAML:2.0:nameid-format:transient")},
      {"skip_org_role_sync", flag("Prevent synchronizing users’ organization roles from your IdP.")},
      {"client_id", text("The client Id of your OAuth2 app.")},
      // Sensitive like every other secret of the two blocks.
      {"client_secret", text("The client secret of your OAuth2 app.", true)},
      {"token_url", text("The token_url endpoint of your OAuth2 provider. Required for Azure AD providers.")},
      {"force_use_graph_api", flag("If enabled, Orvane will fetch groups from Microsoft Graph API instead of using the "
                                   "groups claim from the ID token.")},
  };
  return r;
}

// ---- rules ----

using validateFunc = std::function<core::Status(const SSOSettings&, const std::string& provider)>;

// A missing key and a value that isn't text both read as empty, so the rules built on this helper
// treat "absent" and "empty" alike.
std::string textOf(const SSOSettings& s, const std::string& key) {
  auto it = s.find(key);
  return it != s.end() && it->second.IsString() ? it->second.AsString() : "";
}
// Here a missing key is not empty, in contrast to textOf. The caller is expected to pass settings
// that went through complete(), where an unset text is present as "".
bool isEmptyText(const SSOSettings& s, const std::string& key) {
  auto it = s.find(key);
  return it != s.end() && it->second.IsString() && it->second.AsString().empty();
}
// Renders the keys for error messages: {"certificate", "private_key"} becomes "[certificate
// private_key]".
std::string listText(const std::vector<std::string>& keys) {
  return "[" + fmt::format("{}", fmt::join(keys, " ")) + "]";
}

// The returned rule captures the key by value, as the other rule builders do, because the rules
// live in a static table long after the builder has returned.
validateFunc ssoValidateNotEmpty(std::string key) {
  return [key](const SSOSettings& s, const std::string& p) -> core::Status {
    if (isEmptyText(s, key)) return core::Failf("{} must be set for the provider {}", key, p);
    return {};
  };
}
// Passes for a missing key as well as for empty text, since textOf gives "" for both.
validateFunc ssoValidateEmpty(std::string key) {
  return [key](const SSOSettings& s, const std::string& p) -> core::Status {
    if (!textOf(s, key).empty()) return core::Failf("{} must be empty for the provider {}", key, p);
    return {};
  };
}
// Empty text passes, so this rule judges the form and not the presence. Where a URL is mandatory
// it has to be paired with ssoValidateNotEmpty.
validateFunc ssoValidateURL(std::string key) {
  return [key](const SSOSettings& s, const std::string& p) -> core::Status {
    const std::string v = textOf(s, key);
    if (!v.empty() && !isValidURL(v))
      return core::Failf("{} must be a valid http/https URL for the provider {}", key, p);
    return {};
  };
}
// Fails both when nothing is set and when more than one key is set, which makes one of the
// alternatives mandatory.
validateFunc ssoValidateOnlyOneOf(std::vector<std::string> keys) {
  return [keys](const SSOSettings& s, const std::string& p) -> core::Status {
    size_t set = 0;
    // The negated test is a bool, so each non-empty key adds 1. With two of three keys filled the
    // count is 2 and the rule fails.
    for (const auto& k : keys) set += !textOf(s, k).empty();
    if (set != 1) return core::Failf("exactly one of {} must be configured for provider {}", listText(keys), p);
    return {};
  };
}
// Despite the name this is an all-or-none test: the keys form a group that makes sense together or
// not at all.
validateFunc ssoValidateInterdependencyXOR(std::vector<std::string> keys) {
  return [keys](const SSOSettings& s, const std::string& p) -> core::Status {
    size_t set = 0;
    for (const auto& k : keys) set += !textOf(s, k).empty();
    // For the three keys client_id, client_secret and token_url, counts of 0 and 3 pass, while 1
    // and 2 are refused.
    if (set != 0 && set != keys.size()) {
      return core::Failf("all variables in {} must be configured or empty for provider {}", listText(keys), p);
    }
    return {};
  };
}

// The table is built on first use and then shared. Rules run in the order listed and the first
// failure is the one reported, so presence checks stand before the URL checks of the same
// attributes.
const std::map<std::string, std::vector<validateFunc>>& ssoProviderRules() {
  static const std::map<std::string, std::vector<validateFunc>> rules = [] {
    // For providers whose three endpoints must be configured by hand: all have to be present, then
    // all have to be valid URLs.
    std::vector<validateFunc> full{ssoValidateNotEmpty("auth_url"), ssoValidateNotEmpty("token_url"),
                                   ssoValidateNotEmpty("api_url"),  ssoValidateURL("auth_url"),
                                   ssoValidateURL("token_url"),     ssoValidateURL("api_url")};
    // For providers whose endpoints may not be configured. ReadSSOSettings drops the same three
    // attributes for the same providers, so the two places have to change together.
    std::vector<validateFunc> none{ssoValidateEmpty("auth_url"), ssoValidateEmpty("token_url"),
                                   ssoValidateEmpty("api_url")};
    // Azure AD sits between the two groups: it needs auth_url and token_url but refuses api_url.
    // For SAML, the inline key pair and the path pair may both be absent, but neither may be half
    // filled, and exactly one source of IdP metadata is required.
    return std::map<std::string, std::vector<validateFunc>>{
        {"azuread",
         {ssoValidateNotEmpty("auth_url"), ssoValidateNotEmpty("token_url"), ssoValidateEmpty("api_url"),
          ssoValidateURL("auth_url"), ssoValidateURL("token_url")}},
        {"generic_oauth", full},
        {"okta", full},
        {"github", none},
        {"gitlab", none},
        {"google", none},
        {"saml",
         {ssoValidateInterdependencyXOR({"certificate", "private_key"}),
          ssoValidateInterdependencyXOR({"certificate_path", "private_key_path"}),
          ssoValidateOnlyOneOf({"idp_metadata", "idp_metadata_path", "idp_metadata_url"}),
          ssoValidateURL("idp_metadata_url"),
          ssoValidateInterdependencyXOR({"client_id", "client_secret", "token_url"}), ssoValidateURL("token_url")}},
    };
  }();
  return rules;
}

// ---- steps ----

// The organisation-less client, whatever the credentials (the wrappers checked
// that there is one).
std::shared_ptr<client::OrvaneHTTPAPI> ssoClient(const std::any& meta) {
  // WithOrgID is called on a clone, not on the client held in meta, because that one is also used
  // for requests that belong to an organisation.
  auto c = Meta(meta).OrvaneAPI->Clone();
  c->WithOrgID(0);
  return c;
}

// An unknown provider is an error here and not a default block. On import the name comes straight
// from the id the user typed, so the schema's list of allowed names has not filtered it.
core::Result<std::string> getSettingsKey(const std::string& provider) {
  if (isOAuth2(provider)) return std::string(kOAuth2Key);
  if (provider == "saml") return std::string(kSAMLKey);
  return core::Failf("no settings key found for provider {}", provider);
}

// The two schemas are built once and shared by later calls, so callers must treat them as
// read-only. The selection has to agree with getSettingsKey, or a block would be read with the
// wrong attributes.
core::Result<std::shared_ptr<schema::Resource>> getSettingsSchema(const std::string& provider) {
  static const auto oauth2 = oauth2SettingsSchema();
  static const auto saml = samlSettingsSchema();
  if (isOAuth2(provider)) return oauth2;
  if (provider == "saml") return saml;
  return core::Failf("no settings schema found for provider {}", provider);
}

// Every attribute of the block, unset ones as empty text or false.
SSOSettings complete(const Value& block, const schema::Resource& elem) {
  SSOSettings out;
  // The loop runs over the schema, not the block, so that unset attributes get an entry too. The
  // validation rules and the JSON body depend on that.
  for (const auto& [key, attr] : elem.Schema) {
    const Value& v = block[key];
    // Because a null becomes an explicit zero value, taking an attribute out of the configuration
    // sends "" or false to the server instead of leaving the key out.
    out[key] = v.IsNull() ? attr->ZeroValue() : v;
  }
  return out;
}

// Picks the block that belongs to the provider and returns it completed. The schema allows one
// block, but the code also copes with a list of several by looking for the one that carries real
// content.
core::Result<SSOSettings> getSettingsFromResourceData(const ResourceData& d, const std::string& provider,
                                                      const std::string& key) {
  auto elem = getSettingsSchema(provider);
  if (!elem) return std::unexpected(elem.error());
  const auto blocks = d.GetList(key);
  // Also catches a block of the wrong kind: okta together with a saml_settings block ends here,
  // because only oauth2_settings is looked up for okta.
  if (blocks.empty()) return core::Failf("no settings found for the provider {}", provider);
  // A single block is taken without looking for the marker attributes below, so a SAML block
  // without a private key is accepted.
  if (blocks.size() == 1) return complete(blocks[0], **elem);
  // The attribute is the outer loop, so its order outranks the order of the blocks. If the first
  // block has just a private_key and the second a client_id, the second one is chosen.
  for (const char* k : {"client_id", "private_key", "private_key_path"}) {
    for (const auto& b : blocks) {
      if (!b[k].AsString().empty()) return complete(b, **elem);
    }
  }
  // Reached when there are several blocks and none of them has a marker attribute filled.
  return core::Failf("no valid settings found for the provider {}", provider);
}

// Custom fields are merged into the same flat JSON object as the regular attributes, after them. A
// custom field with the name of an attribute would silently overwrite it, so it is refused.
Diagnostics validateOAuth2CustomFields(const SSOSettings& s) {
  static const auto fields = oauth2SettingsSchema();
  auto it = s.find("custom");
  if (it == s.end()) return {};
  for (const auto& [k, v] : it->second.AsMap()) {
    // The schema contains "custom" itself, so a custom field of that name is refused as well.
    if (fields->Schema.contains(k)) {
      return schema::Errorf("Invalid custom field {}, the field is already defined in the settings schema", k);
    }
  }
  return {};
}

// Converts scalars. The "custom" map has no branch here, which is why UpdateSSOSettings leaves it
// out and converts its entries one at a time.
nlohmann::json toJSON(const Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) return v.AsInt();
  if (v.IsNull()) return nullptr;
  return v.AsString();
}

// Rebuilds the whole block from the server's reply. With a block in state, that block acts as a
// filter and as the source of secrets; without one, as after an import, the known attributes are
// taken from the server except for those held back below.
Diagnostics ReadSSOSettings(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto client = ssoClient(meta);
  // The id and not provider_name is used, since on import the id is the one thing known.
  // UpdateSSOSettings must therefore set the id before it calls this method.
  const std::string provider = d.Id();
  auto key = getSettingsKey(provider);
  if (!key) return Diag(key.error());
  auto elem = getSettingsSchema(provider);
  if (!elem) return Diag(elem.error());
  // A failed request ends the read with an error before anything in the resource data has been
  // changed.
  auto resp = client->SsoSettings->GetProviderSettings(provider, Ctx(ctx));
  if (!resp)
    return schema::Errorf("failed to get the SSO settings for provider {}: {}", provider, resp.error().message());
  const auto& body = (*resp)->Payload;
  const auto state = d.GetList(*key);
  // Tells a refresh from an import. It decides below whether unset attributes are skipped and
  // whether secrets can be carried over.
  const bool hasState = !state.empty();
  const Value stateRecord = hasState ? state[0] : Value();
  const auto stateCustom = hasState ? stateRecord["custom"].AsMap() : Value::Map{};
  Value::Map record;
  Value::Map custom;
  const bool oauth2 = isOAuth2(provider);
  // A missing body, or settings that aren't a JSON object, count as an empty object, so the loop
  // below has nothing to do and needs no checks of its own.
  const nlohmann::json settings = body && body->Settings.is_object() ? body->Settings : nlohmann::json::object();
  for (const auto& [k, raw] : settings.items()) {
    // The server may spell a key in camel case: "clientId" becomes "client_id" and then matches
    // the schema.
    const std::string s = toSnake(k);
    // Values that are neither boolean, text nor integer are kept as their JSON text, so 1.5 is
    // stored as "1.5" and a list as its bracketed form.
    Value v = raw.is_boolean()          ? Value(raw.get<bool>())
              : raw.is_string()         ? Value(raw.get<std::string>())
              : raw.is_number_integer() ? Value(raw.get<int64_t>())
                                        : Value(raw.dump());
    if ((*elem)->Schema.contains(s)) {
      if (hasState) {
        const Value& have = stateRecord[s];
        // An attribute the user left unset stays out of the record even if the server reports a
        // value, otherwise server defaults would show up as differences. False is neither null nor
        // empty text, so a flag set to false is still refreshed.
        if (have.IsNull() || (have.IsString() && have.AsString().empty())) continue;
      }
      // A secret attribute keeps the value from state, whatever the server returned for it. After
      // an import there is nothing to carry over, so it is left out and the user has to configure
      // it. The test goes by name, so certificate_path and private_key_path are handled this way
      // too.
      if (isSecret(s)) {
        if (hasState) record[s] = stateRecord[s];
        continue;
      }
      // The rules for these providers demand that the three endpoints be empty, so a value from
      // the server would contradict every valid configuration. This matters mainly on import,
      // because with valid state the empty-text check above has skipped them already.
      if ((provider == "github" || provider == "gitlab" || provider == "google") &&
          (s == "api_url" || s == "auth_url" || s == "token_url")) {
        continue;
      }
      record[s] = v;
    } else if (oauth2) {
      // The elements of the custom map are text, so a boolean turns into "true" or "false" and a
      // number into its digits. Without this, an unchanged custom field would differ from the
      // configured text in type.
      Value text = v.IsString() ? v : Value(raw.is_boolean() ? (raw.get<bool>() ? "true" : "false") : raw.dump());
      // A custom field is kept under the spelling the user chose, so the snake form is tried first
      // and then the server's own key. Fields that state doesn't name are dropped, so an import
      // yields an empty custom map.
      if (stateCustom.contains(s)) {
        custom[s] = text;
      } else if (stateCustom.contains(k)) {
        custom[k] = text;
      }
    }
  }
  // The map is stored even when it is empty. The SAML block has no such attribute, hence the
  // condition.
  if (oauth2) record["custom"] = Value(std::move(custom));
  (void)d.Set("provider_name", body ? body->Provider : provider);
  (void)d.Set(*key, Value(Value::List{Value(std::move(record))}));
  return {};
}

// Serves both create and update, because the server call replaces the settings by provider name in
// either case. The request is sent after all local checks have passed, so a refused configuration
// leaves the server untouched.
Diagnostics UpdateSSOSettings(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto client = ssoClient(meta);
  const std::string provider = d.GetString("provider_name");
  auto key = getSettingsKey(provider);
  if (!key) return Diag(key.error());
  auto settings = getSettingsFromResourceData(d, provider, *key);
  if (!settings) return Diag(settings.error());
  nlohmann::json send = nlohmann::json::object();
  if (isOAuth2(provider)) {
    // This has to come before the merge below, where a clash of names could no longer be noticed.
    if (auto diags = validateOAuth2CustomFields(*settings); !diags.empty()) return diags;
    for (const auto& [k, v] : *settings) {
      // The map is held back because its entries belong at the top level of the JSON, not under a
      // "custom" key.
      if (k != "custom") send[k] = toJSON(v);
    }
    // A custom entry force_use_graph_api = "true" is sent as a top-level key next to client_id,
    // with the text "true" and not a JSON boolean. The lookup finds an entry because complete()
    // has added one for each schema attribute.
    for (const auto& [k, v] : (*settings)["custom"].AsMap()) send[k] = toJSON(v);
  } else {
    for (const auto& [k, v] : *settings) send[k] = toJSON(v);
  }
  // The rules look at the completed settings, not at the JSON, so custom fields are seen by them
  // as one map and are not checked singly.
  if (auto st = validateSSOSettings(provider, *settings); !st) return Diag(st.error());
  auto body = std::make_shared<models::UpdateProviderSettingsParamsBody>();
  body->Provider = provider;
  body->Settings = std::move(send);
  if (auto r = client->SsoSettings->UpdateProviderSettings(provider, body, Ctx(ctx)); !r) {
    return schema::Errorf("failed to create the SSO settings for provider {}: {}", provider, r.error().message());
  }
  // Must precede the read, which takes the provider from the id. On create the id is still empty
  // up to this point.
  d.SetId(provider);
  return ReadSSOSettings(ctx, d, meta);
}

// Takes the provider from provider_name, which the last read or write put in state, and reports a
// failed removal as an error.
Diagnostics DeleteSSOSettings(const core::Context& ctx, ResourceData& d, const std::any& meta) {
  auto client = ssoClient(meta);
  const std::string provider = d.GetString("provider_name");
  if (auto r = client->SsoSettings->RemoveProviderSettings(provider, Ctx(ctx)); !r) {
    return schema::Errorf("failed to remove the SSO settings for provider {}: {}", provider, r.error().message());
  }
  return {};
}

}  // namespace

// Runs the provider's rules on settings that should be complete: a key that is missing altogether
// passes ssoValidateNotEmpty, while the same key with "" fails it.
core::Status validateSSOSettings(const std::string& provider, const SSOSettings& settings) {
  auto it = ssoProviderRules().find(provider);
  if (it == ssoProviderRules().end()) return {};
  for (const auto& rule : it->second) {
    // Stops at the first failure. For okta with an empty auth_url and a malformed token_url, the
    // user sees the message about auth_url first.
    if (auto st = rule(settings, provider); !st) return st;
  }
  return {};
}

// Converts a key to snake case by looking at each character together with its neighbours.
// "apiURLPath" becomes "api_url_path": an underscore follows the "i" before a capital, none is put
// inside "URL", and one is put before the "P" that starts a new word. A key already in snake case
// without digits comes out unchanged.
std::string toSnake(std::string_view in) {
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // These tests cover ASCII only, so the bytes of other characters match none of them and are
  // copied as they are.
  auto isLetter = [&](char c) { return isUpper(c) || isLower(c); };
  std::string_view s = in;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char v = isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    // The last character has no successor and so can't start a boundary; it goes straight to the
    // copy at the end of the loop.
    if (i + 1 < s.size()) {
      const char n = s[i + 1];
      if ((isUpper(c) && (isLower(n) || isDigit(n))) || (isLower(c) && (isUpper(n) || isDigit(n))) ||
          (isDigit(v) && isLetter(n))) {
        // Splits a run of capitals from the word after it. In "URLPath" the "P" is a capital with
        // a capital before it and a small letter after it, which gives "url_path". The test i > 0
        // guards the look back.
        if (isUpper(c) && isLower(n) && i > 0 && isUpper(s[i - 1])) out += '_';
        out += v;
        // Marks the boundary after the current character: small letter to capital, letter to
        // digit, or digit to letter. "oauth2Name" therefore becomes "oauth_2_name", with the digit
        // standing as a word of its own.
        if (isLower(c) || isDigit(v) || isDigit(n)) out += '_';
        continue;
      }
    }
    // Separators are unified, so "skip-verify" and "skip.verify" both become "skip_verify".
    out += (v == ' ' || v == '_' || v == '-' || v == '.') ? '_' : v;
  }
  return out;
}

// Decides by substring and without regard to case which attributes ReadSSOSettings must not take
// from the server. A new secret attribute needs a name that contains one of these words, as the
// schema's Sensitive mark is not consulted.
bool isSecret(std::string_view key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The words have to be in lower case because they are compared with the lowered key.
  for (const char* word : {"secret", "certificate", "private"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Used by ssoValidateURL. It splits the text by hand and accepts it when it has no blanks, an
// http-like scheme, "//" and a host that isn't empty; path, query and port are not examined.
bool isValidURL(std::string_view s) {
  // A request URI: an absolute URL (or an absolute path, which has no host).
  if (s.empty() || s.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  const size_t colon = s.find(':');
  // A plain path such as "/login" has no scheme and stops here. A colon in first place would mean
  // an empty scheme, and refusing it also makes the access to scheme[0] below valid.
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = s.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  // Schemes are case-insensitive, so "HTTPS" has to be accepted like "https".
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.starts_with("http")) return false;
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash. If none is present, the search
  // gives npos and the whole remainder is taken.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cuts off user information before the port is looked for, since "user:pw@host" has a colon that
  // doesn't introduce a port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // Brackets enclose an IPv6 address, whose own colons must not be taken for a port:
    // "[::1]:8080" gives "[::1]". Without a closing bracket find returns npos, adding 1 wraps it
    // to 0, and the empty host is refused.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto c = host.find(':'); c != std::string_view::npos) {
    // "host:8080" leaves "host", while ":8080" leaves nothing and is refused.
    host = host.substr(0, c);
  }
  return !host.empty();
}

// Ties the schema to the handlers above. That a block is present for the chosen provider isn't
// expressed in the schema; a missing one is reported by getSettingsFromResourceData when the
// resource is written.
std::shared_ptr<common::Resource> resourceSSOSettings() {
  auto r = std::make_shared<schema::Resource>();
  r->Description =
      "Manages the SSO settings of one identity provider of the server: one of the OAuth2 providers (github, gitlab, "
      "google, azuread, okta, generic_oauth) or SAML.";
  // The allowed provider names appear twice, for the description and for the validator, and must
  // agree with kOAuth2Providers plus "saml". The two blocks exclude each other and hold at most
  // one item.
  r->Schema = {
      {"provider_name", Attr({.Type = schema::TypeString,
                              .Required = true,
                              .Description = common::AllowedValuesDescription(
                                  "The name of the SSO provider.",
                                  {"github", "gitlab", "google", "azuread", "okta", "generic_oauth", "saml"}),
                              .ValidateFunc = schema::validation::StringInSlice(
                                  {"github", "gitlab", "google", "azuread", "okta", "generic_oauth", "saml"})})},
      {kOAuth2Key, Attr({.Type = schema::TypeSet,
                         .Optional = true,
                         .Description = "The OAuth2 settings set. Required for github, gitlab, google, azuread, okta, "
                                        "generic_oauth providers.",
                         .Elem = oauth2SettingsSchema(),
                         .MaxItems = 1,
                         .ConflictsWith = {kSAMLKey}})},
      {kSAMLKey, Attr({.Type = schema::TypeSet,
                       .Optional = true,
                       .Description = "The SAML settings set. Required for the saml provider.",
                       .Elem = samlSettingsSchema(),
                       .MaxItems = 1,
                       .ConflictsWith = {kOAuth2Key}})},
  };
  // The same function stands for create and update, so it can't assume that an id is already set.
  r->CreateContext = UpdateSSOSettings;
  r->ReadContext = ReadSSOSettings;
  r->UpdateContext = UpdateSSOSettings;
  r->DeleteContext = DeleteSSOSettings;
  // The imported id is handed on unchanged, and ReadSSOSettings interprets it as the provider
  // name.
  r->Importer = schema::ImportStatePassthroughContext();
  // The organisation part of the id is optional, and the ids set by UpdateSSOSettings consist of
  // the provider alone, in line with the organisation-less client.
  return common::NewLegacySDKResource(
      common::CategoryOrvaneOSS, "orvane_sso_settings",
      common::NewResourceID({common::OptionalIntIDField("orgID"), common::StringIDField("provider")}), r);
}

}  // namespace orvane
