/*
 * Converts contact point settings between Terraform blocks and the JSON of the alerting API,
 * driven by one table of notifier kinds. Each attribute row ties a block name to a JSON key and
 * may add a type, a conversion and a default. BlockSchema turns the rows of a kind into a schema,
 * Pack turns JSON settings into a block, and UnpackSettings turns a block back into JSON. JSON
 * keys that no row names travel through the free-form `settings` map. A new notifier is mainly a
 * matter of new rows, while a new value shape needs a case in both PackValue and UnpackValue.
 */
#include "resources/orvane/notifiers.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "schema/validation.h"

namespace orvane::notifiers {
namespace {

using schema::Value;
using json = nlohmann::json;

// Short names that keep the table rows below readable. Rows for plain text leave the type out.
constexpr auto Int = schema::TypeInt;
constexpr auto Bool = schema::TypeBool;
constexpr auto List = schema::TypeList;
constexpr auto Map = schema::TypeMap;

// Builds the table that the rest of the code works from. In a row `name` is the attribute in the
// Terraform block and `key` is the field in the JSON, and they often differ: `message_type` is
// `msgType` for DingDing but `messageType` for VictorOps. An Int, List or Map row also needs a
// `conv`, because the plain conversion handles only booleans and text.
std::vector<Kind> BuildKinds() {
  // A row with an explicit default passes it to the schema. A row without one has no schema
  // default, and BlockValue supplies a zero value when the settings are written.
  const Value off(false);
  const Value empty("");
  // The rotavo and webhook kinds share their attributes.
  const std::vector<Attribute> webhookAttributes = {
      {.name = "url", .key = "url", .required = true, .description = "The URL to send webhook requests to."},
      {.name = "http_method", .key = "httpMethod", .description = "The HTTP method to use in the request. Defaults to `POST`."},
      {.name = "basic_auth_user", .key = "username", .description = "The username to use in basic auth headers attached to the request. If omitted, basic auth will not be used."},
      {.name = "basic_auth_password", .key = "password", .sensitive = true, .description = "The password to use in basic auth headers attached to the request. If omitted, basic auth will not be used."},
      {.name = "authorization_scheme", .key = "authorization_scheme", .description = "Allows a custom authorization scheme - attaches an auth header with this name. Do not use in conjunction with basic auth parameters."},
      {.name = "authorization_credentials", .key = "authorization_credentials", .sensitive = true, .description = "Allows a custom authorization scheme - attaches an auth header with this value. Do not use in conjunction with basic auth parameters."},
      {.name = "max_alerts", .key = "maxAlerts", .type = Int, .description = "The maximum number of alerts to send in a single request. This can be helpful in limiting the size of the request body. The default is 0, which indicates no limit.", .conv = Conv::MaxAlerts},
      {.name = "message", .key = "message", .description = "Custom message. You can use template variables."},
      {.name = "title", .key = "title", .description = "Templated title of the message."}};
  // Kinds are initialised by position, so the order of the members matters. The first two strings
  // are not interchangeable: they differ for `alertmanager` with `prometheus-alertmanager` and for
  // `line` with `LINE`. The list after the description holds the secure fields by block name, not
  // by JSON key, so Kafka lists `rest_proxy_url` and not `kafkaRestProxy`. Pack looks these names
  // up in a block, and a JSON key there would find nothing.
  return {
      {"alertmanager", "prometheus-alertmanager", "A contact point that sends notifications to other Alertmanager instances.",
       {"basic_auth_password"},
       {{.name = "url", .key = "url", .required = true, .description = "The URL of the Alertmanager instance."},
        {.name = "basic_auth_user", .key = "basicAuthUser", .description = "The username component of the basic auth credentials to use."},
        {.name = "basic_auth_password", .key = "basicAuthPassword", .sensitive = true, .description = "The password component of the basic auth credentials to use."}}},
      {"dingding", "dingding", "A contact point that sends notifications to DingDing.", {},
       {{.name = "url", .key = "url", .required = true, .description = "The DingDing webhook URL."},
        {.name = "message_type", .key = "msgType", .description = "The format of message to send - either 'link' or 'actionCard'"},
        {.name = "message", .key = "message", .description = "The templated content of the message."},
        {.name = "title", .key = "title", .description = "The templated title of the message."}}},
      {"discord", "discord", "A contact point that sends notifications as Discord messages", {"url"},
       {{.name = "url", .key = "url", .required = true, .sensitive = true, .description = "The discord webhook URL."},
        {.name = "title", .key = "title", .description = "The templated content of the title."},
        {.name = "message", .key = "message", .description = "The templated content of the message.", .defaultValue = empty},
        {.name = "avatar_url", .key = "avatar_url", .description = "The URL of a custom avatar image to use.", .defaultValue = empty},
        {.name = "use_discord_username", .key = "use_discord_username", .type = Bool, .description = "Whether to use the bot account's plain username instead of \"Orvane.\"", .defaultValue = off}}},
      {"email", "email", "A contact point that sends notifications to an email address.", {},
       {{.name = "addresses", .key = "addresses", .type = List, .required = true, .description = "The addresses to send emails to.", .conv = Conv::Addresses},
        {.name = "single_email", .key = "singleEmail", .type = Bool, .description = "Whether to send a single email CC'ing all addresses, rather than a separate email to each address.", .defaultValue = off},
        {.name = "message", .key = "message", .description = "The templated content of the email.", .defaultValue = empty},
        {.name = "subject", .key = "subject", .description = "The templated subject line of the email.", .defaultValue = empty}}},
      {"googlechat", "googlechat", "A contact point that sends notifications to Google Chat.", {},
       {{.name = "url", .key = "url", .required = true, .sensitive = true, .description = "The Google Chat webhook URL."},
        {.name = "title", .key = "title", .description = "The templated content of the title."},
        {.name = "message", .key = "message", .description = "The templated content of the message."}}},
      {"kafka", "kafka", "A contact point that publishes notifications to Apache Kafka topics.", {"rest_proxy_url", "password"},
       {{.name = "rest_proxy_url", .key = "kafkaRestProxy", .required = true, .sensitive = true, .description = "The URL of the Kafka REST proxy to send requests to."},
        {.name = "topic", .key = "kafkaTopic", .required = true, .description = "The name of the Kafka topic to publish to."},
        {.name = "description", .key = "description", .description = "The templated description of the Kafka message."},
        {.name = "details", .key = "details", .description = "The templated details to include with the message."},
        {.name = "username", .key = "username", .description = "The user name to use when making a call to the Kafka REST Proxy"},
        {.name = "password", .key = "password", .sensitive = true, .description = "The password to use when making a call to the Kafka REST Proxy"},
        {.name = "api_version", .key = "apiVersion", .description = "The API version to use when contacting the Kafka REST Server. Supported: v2 (default) and v3.", .defaultValue = Value("v2"), .oneOf = {"v2", "v3"}},
        {.name = "cluster_id", .key = "kafkaClusterId", .description = "The Id of cluster to use when contacting the Kafka REST Server. Required api_version to be 'v3'"}}},
      {"line", "LINE", "A contact point that sends notifications to LINE.", {"token"},
       {{.name = "token", .key = "token", .required = true, .sensitive = true, .description = "The bearer token used to authorize the client."},
        {.name = "title", .key = "title", .description = "The templated title of the message."},
        {.name = "description", .key = "description", .description = "The templated description of the message."}}},
      {"rotavo", "rotavo", "A contact point that sends notifications to Orvane Rotavo.", {"basic_auth_password", "authorization_credentials"},
       webhookAttributes},
      {"opsgenie", "opsgenie", "A contact point that sends notifications to OpsGenie.", {"api_key"},
       {{.name = "url", .key = "apiUrl", .description = "Allows customization of the OpsGenie API URL."},
        {.name = "api_key", .key = "apiKey", .required = true, .sensitive = true, .description = "The OpsGenie API key to use."},
        {.name = "message", .key = "message", .description = "The templated content of the message."},
        {.name = "description", .key = "description", .description = "A templated high-level description to use for the alert."},
        {.name = "auto_close", .key = "autoClose", .type = Bool, .description = "Whether to auto-close alerts in OpsGenie when they resolve in the Alertmanager."},
        {.name = "override_priority", .key = "overridePriority", .type = Bool, .description = "Whether to allow the alert priority to be configured via the value of the `og_priority` annotation on the alert."},
        {.name = "send_tags_as", .key = "sendTagsAs", .description = "Whether to send annotations to OpsGenie as Tags, Details, or both. Supported values are `tags`, `details`, `both`, or empty to use the default behavior of Tags.", .oneOf = {"tags", "details", "both"}},
        {.name = "responders", .key = "responders", .type = List, .description = "Teams, users, escalations and schedules that the alert will be routed to send notifications. If the API Key belongs to a team integration, this field will be overwritten with the owner team. This feature is available from Orvane 10.3+.", .conv = Conv::Responders}}},
      {"pagerduty", "pagerduty", "A contact point that sends notifications to PagerDuty.", {"integration_key"},
       {{.name = "integration_key", .key = "integrationKey", .required = true, .sensitive = true, .description = "The PagerDuty API key."},
        {.name = "severity", .key = "severity", .description = "The PagerDuty event severity level. Default is `critical`."},
        {.name = "class", .key = "class", .description = "The class or type of event, for example `ping failure`."},
        {.name = "component", .key = "component", .description = "The component being affected by the event."},
        {.name = "group", .key = "group", .description = "The group to which the provided component belongs to."},
        {.name = "summary", .key = "summary", .description = "The templated summary message of the event."},
        {.name = "source", .key = "source", .description = "The unique location of the affected system."},
        {.name = "client", .key = "client", .description = "The name of the monitoring client that is triggering this event."},
        {.name = "client_url", .key = "client_url", .description = "The URL of the monitoring client that is triggering this event."},
        {.name = "details", .key = "details", .type = Map, .description = "A set of arbitrary key/value pairs that provide further detail about the incident.", .conv = Conv::Details},
        {.name = "url", .key = "url", .description = "The URL to send API requests to"}}},
      {"pushover", "pushover", "A contact point that sends notifications to Pushover.", {"user_key", "api_token"},
       {{.name = "user_key", .key = "userKey", .required = true, .sensitive = true, .description = "The Pushover user key."},
        {.name = "api_token", .key = "apiToken", .required = true, .sensitive = true, .description = "The Pushover API token."},
        {.name = "priority", .key = "priority", .type = Int, .description = "The priority level of the event.", .conv = Conv::IntText},
        {.name = "ok_priority", .key = "okPriority", .type = Int, .description = "The priority level of the resolved event.", .conv = Conv::IntText},
        {.name = "retry", .key = "retry", .type = Int, .description = "How often, in seconds, the Pushover servers will send the same notification to the user.", .conv = Conv::IntText},
        {.name = "expire", .key = "expire", .type = Int, .description = "How many seconds for which the notification will continue to be retried by Pushover.", .conv = Conv::IntText},
        {.name = "device", .key = "device", .description = "Comma-separated list of devices to which the event is associated."},
        {.name = "sound", .key = "sound", .description = "The sound associated with the notification."},
        {.name = "ok_sound", .key = "okSound", .description = "The sound associated with the resolved notification."},
        {.name = "title", .key = "title", .description = "The templated title of the message."},
        {.name = "message", .key = "message", .description = "The templated notification message content."},
        {.name = "upload_image", .key = "uploadImage", .type = Bool, .description = "Whether to send images in the notification or not. Requires the server to be configured to send images in notifications."}}},
      {"sensugo", "sensugo", "A contact point that sends notifications to SensuGo.", {"api_key"},
       {{.name = "url", .key = "url", .required = true, .description = "The SensuGo URL to send requests to."},
        {.name = "api_key", .key = "apikey", .required = true, .sensitive = true, .description = "The SensuGo API key."},
        {.name = "entity", .key = "entity", .description = "The entity being monitored."},
        {.name = "check", .key = "check", .description = "The SensuGo check to which the event should be routed."},
        {.name = "namespace", .key = "namespace", .description = "The namespace in which the check resides."},
        {.name = "handler", .key = "handler", .description = "A custom handler to execute in addition to the check."},
        {.name = "message", .key = "message", .description = "Templated message content describing the alert."}}},
      {"slack", "slack", "A contact point that sends notifications to Slack.", {"url", "token"},
       {{.name = "endpoint_url", .key = "endpointUrl", .description = "Use this to override the Slack API endpoint URL to send requests to."},
        {.name = "url", .key = "url", .sensitive = true, .description = "A Slack webhook URL,for sending messages via the webhook method."},
        {.name = "token", .key = "token", .sensitive = true, .description = "A Slack API token,for sending messages directly without the webhook method."},
        {.name = "recipient", .key = "recipient", .description = "Channel, private group, or IM channel (can be an encoded ID or a name) to send messages to."},
        {.name = "text", .key = "text", .description = "Templated content of the message."},
        {.name = "title", .key = "title", .description = "Templated title of the message."},
        {.name = "username", .key = "username", .description = "Username for the bot to use."},
        {.name = "icon_emoji", .key = "icon_emoji", .description = "The name of a Slack workspace emoji to use as the bot icon."},
        {.name = "icon_url", .key = "icon_url", .description = "A URL of an image to use as the bot icon."},
        {.name = "mention_channel", .key = "mentionChannel", .description = "Describes how to ping the slack channel that messages are being sent to. Options are `here` for an @here ping, `channel` for @channel, or empty for no ping."},
        {.name = "mention_users", .key = "mentionUsers", .description = "Comma-separated list of users to mention in the message."},
        {.name = "mention_groups", .key = "mentionGroups", .description = "Comma-separated list of groups to mention in the message."}}},
      {"sns", "sns", "A contact point that sends notifications to Amazon SNS. Requires an Orvane server that can reach SNS.", {"access_key", "secret_key"},
       {{.name = "topic", .key = "topic", .required = true, .description = "The Amazon SNS topic to send notifications to."},
        {.name = "auth_provider", .key = "authProvider", .description = "The authentication provider to use. Valid values are `default`, `arn` and `keys`. Default is `default`.", .defaultValue = Value("default"), .oneOf = {"default", "arn", "keys"}},
        {.name = "access_key", .key = "accessKey", .sensitive = true, .description = "AWS access key ID used to authenticate with Amazon SNS."},
        {.name = "secret_key", .key = "secretKey", .sensitive = true, .description = "AWS secret access key used to authenticate with Amazon SNS."},
        {.name = "assume_role_arn", .key = "assumeRoleARN", .description = "The Amazon Resource Name (ARN) of the role to assume to send notifications to Amazon SNS."},
        {.name = "message_format", .key = "messageFormat", .description = "The format of the message to send. Valid values are `text`, `body` and `json`. Default is `text`.", .defaultValue = Value("text"), .oneOf = {"text", "body", "json"}},
        {.name = "body", .key = "body"},
        {.name = "subject", .key = "subject"},
        {.name = "external_id", .key = "externalId", .description = "The external ID to use when assuming the role."}}},
      {"teams", "teams", "A contact point that sends notifications to Microsoft Teams.", {"url"},
       {{.name = "url", .key = "url", .required = true, .sensitive = true, .description = "A Teams webhook URL."},
        {.name = "message", .key = "message", .description = "The templated message content to send."},
        {.name = "title", .key = "title", .description = "The templated title of the message."},
        {.name = "section_title", .key = "sectiontitle", .description = "The templated subtitle for each message section."}}},
      {"telegram", "telegram", "A contact point that sends notifications to Telegram.", {"token"},
       {{.name = "token", .key = "bottoken", .required = true, .sensitive = true, .description = "The Telegram bot token."},
        {.name = "chat_id", .key = "chatid", .required = true, .description = "The chat ID to send messages to."},
        {.name = "message", .key = "message", .description = "The templated content of the message."},
        {.name = "message_thread_id", .key = "message_thread_id", .description = "The ID of the message thread to send the message to."},
        {.name = "parse_mode", .key = "parse_mode", .description = "Mode for parsing entities in the message text. Supported: None, Markdown, MarkdownV2, and HTML. HTML is the default.", .oneOf = {"None", "Markdown", "MarkdownV2", "HTML"}, .ignoreCase = true},
        {.name = "disable_web_page_preview", .key = "disable_web_page_preview", .type = Bool, .description = "When set it disables link previews for links in the message."},
        {.name = "protect_content", .key = "protect_content", .type = Bool, .description = "When set it protects the contents of the message from forwarding and saving."},
        {.name = "disable_notifications", .key = "disable_notifications", .type = Bool, .description = "When set users will receive a notification with no sound."}}},
      {"threema", "threema", "A contact point that sends notifications to Threema.", {"api_secret"},
       {{.name = "gateway_id", .key = "gateway_id", .required = true, .description = "The Threema gateway ID."},
        {.name = "recipient_id", .key = "recipient_id", .required = true, .description = "The ID of the recipient of the message."},
        {.name = "api_secret", .key = "api_secret", .required = true, .sensitive = true, .description = "The Threema API key."},
        {.name = "title", .key = "title", .description = "The templated title of the message."},
        {.name = "description", .key = "description", .description = "The templated description of the message."}}},
      {"victorops", "victorops", "A contact point that sends notifications to VictorOps.", {},
       {{.name = "url", .key = "url", .required = true, .description = "The VictorOps webhook URL."},
        {.name = "message_type", .key = "messageType", .description = "The VictorOps alert state - typically either `CRITICAL` or `RECOVERY`."},
        {.name = "title", .key = "title", .description = "Templated title to display."},
        {.name = "description", .key = "description", .description = "Templated description of the message."}}},
      {"webex", "webex", "A contact point that sends notifications to Cisco Webex.", {"token"},
       {{.name = "token", .key = "bot_token", .sensitive = true, .description = "The bearer token used to authorize the client."},
        {.name = "api_url", .key = "api_url", .description = "The URL to send webhook requests to."},
        {.name = "message", .key = "message", .description = "The templated title of the message to send."},
        {.name = "room_id", .key = "room_id", .description = "ID of the Webex Teams room where to send the messages."}}},
      {"webhook", "webhook", "A contact point that sends notifications to an arbitrary webhook, using the Prometheus webhook format.", {"basic_auth_password", "authorization_credentials"},
       webhookAttributes},
      {"wecom", "wecom", "A contact point that sends notifications to WeCom.", {"url", "secret"},
       {{.name = "url", .key = "url", .sensitive = true, .description = "The WeCom webhook URL. Required if using GroupRobot."},
        {.name = "secret", .key = "secret", .sensitive = true, .description = "The secret key required to obtain access token when using APIAPP. See the WeCom administration page to create an APIAPP."},
        {.name = "corp_id", .key = "corp_id", .description = "Corp ID used to get token when using APIAPP."},
        {.name = "agent_id", .key = "agent_id", .description = "Agent ID added to the request payload when using APIAPP."},
        {.name = "message", .key = "message", .description = "The templated content of the message to send."},
        {.name = "title", .key = "title", .description = "The templated title of the message to send."},
        {.name = "msg_type", .key = "msgtype", .description = "The type of them message. Supported: markdown, text. Default: text.", .oneOf = {"markdown", "text"}},
        {.name = "to_user", .key = "touser", .description = "The ID of user that should receive the message. Multiple entries should be separated by '|'. Default: @all."}}},
  };
}

// Gives the type word used in error messages. The JSON library keeps signed, unsigned and
// floating-point numbers as separate types, and the default branch joins them under one word.
const char* JSONTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// The message names the JSON key rather than the block attribute, because the value at fault came
// from the JSON. The `{:?}` format quotes and escapes the key, giving for example: contact point
// setting "msgType": expected a string, got number.
core::Error TypeError(const Attribute& a, const char* want, const json& got) {
  return core::Error(fmt::format("contact point setting {:?}: expected {}, got {}", a.key, want, JSONTypeName(got)));
}

// Reads the whole text as a decimal integer. "42" gives 42, while "42s", "4.2" and empty text are
// syntax errors, and a number beyond 64 bits is reported as out of range.
core::Result<int64_t> ParseInteger(const std::string& s) {
  int64_t v = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over here and "+5" reads
  // as 5.
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v);
  // Range is tested first so that a well-formed but too large number gets its own message instead
  // of being called invalid syntax.
  if (ec == std::errc::result_out_of_range) return core::Failf("parsing {:?}: value out of range", s);
  // from_chars stops quietly at the first character it cannot use. For "42s" it succeeds with `p`
  // at the "s", and only the comparison with `end` turns that into an error.
  if (ec != std::errc() || p != end || begin == end) return core::Failf("parsing {:?}: invalid syntax", s);
  return v;
}

// Converts one JSON value into the form its attribute has in the block. A wrong JSON type is an
// error and is not coerced, except for `maxAlerts`, which accepts numbers and numeric text. Each
// case is the counterpart of the same case in UnpackValue, so the two have to change together.
core::Result<Value> PackValue(const Attribute& a, const json& v) {
  switch (a.conv) {
    case Conv::Plain:
      // A plain attribute is either a boolean or text. An Int row left with the plain conversion
      // would end up at the string check below and reject a JSON number.
      if (a.type == Bool) {
        if (!v.is_boolean()) return std::unexpected(TypeError(a, "a boolean", v));
        return Value(v.get<bool>());
      }
      if (!v.is_string()) return std::unexpected(TypeError(a, "a string", v));
      return Value(v.get<std::string>());
    case Conv::Addresses: {
      if (!v.is_string()) return std::unexpected(TypeError(a, "a string", v));
      Value::List out;
      std::string piece;
      // The added ";" ends the last address, so no extra step is needed after the loop. The text
      // "a;b,,c" becomes "a;b,,c;" and yields a, b and c.
      for (char c : v.get<std::string>() + ";") {
        if (c == '\n' || c == ',' || c == ';') {
          // Two separators in a row, or one at the end, leave an empty piece, which is dropped.
          // Spaces are not trimmed and stay part of the address.
          if (!piece.empty()) out.emplace_back(piece);
          piece.clear();
        } else {
          piece += c;
        }
      }
      return Value(std::move(out));
    }
    case Conv::MaxAlerts:
      // Whole numbers take this path so that they do not pass through a double, which cannot hold
      // every integer above 2^53 exactly.
      if (v.is_number_integer()) return Value(v.get<int64_t>());
      if (v.is_number()) {
        // A fraction is cut off toward zero, so 12.9 becomes 12.
        const double d = std::trunc(v.get<double>());
        // Converting a double outside the int64 range is undefined behaviour, so the limits lie
        // slightly inside it (the maximum is about 9.223e18). The test is written as a negated
        // range because comparisons with NaN are false, which makes NaN fail it too.
        if (!(d >= -9.2e18 && d <= 9.2e18))
          return core::Failf("failed to parse value of 'maxAlerts' to integer: {} is out of range", d);
        return Value(static_cast<int64_t>(d));
      }
      if (v.is_string()) {
        auto n = ParseInteger(v.get<std::string>());
        // ParseInteger does not know which setting it is reading, so its message is wrapped with
        // the name here.
        if (!n) return core::Failf("failed to parse value of 'maxAlerts' to integer: {}", n.error().message());
        return Value(*n);
      }
      return core::Failf("unexpected type {} for 'maxAlerts': {}", JSONTypeName(v), v.dump());
    // The JSON carries these integers as text, while the block holds numbers: "30" becomes 30. A
    // JSON number is rejected here, unlike for `maxAlerts`.
    case Conv::IntText: {
      if (!v.is_string()) return std::unexpected(TypeError(a, "a string", v));
      auto n = ParseInteger(v.get<std::string>());
      if (!n) return std::unexpected(n.error());
      return Value(*n);
    }
    case Conv::Responders: {
      if (!v.is_array()) return std::unexpected(TypeError(a, "an array of objects", v));
      Value::List out;
      for (const auto& r : v) {
        // The element is passed to TypeError, not the array. For ["x"] the message therefore
        // reads: expected an array of objects, got string.
        if (!r.is_object()) return std::unexpected(TypeError(a, "an array of objects", r));
        Value::Map responder;
        // Only these fields are copied, the same ones that RespondersSchema declares. Other fields
        // of a responder are ignored, and a field added to the schema has to be added here and in
        // UnpackValue.
        for (const char* key : {"type", "id", "name", "username"}) {
          auto it = r.find(key);
          // A missing or null field stays out of the map, so it remains unset in the block.
          if (it == r.end() || it->is_null()) continue;
          if (!it->is_string())
            return core::Failf("contact point setting \"responders\": expected a string for {:?}, got {}", key,
                               JSONTypeName(*it));
          responder[key] = it->get<std::string>();
        }
        out.emplace_back(std::move(responder));
      }
      return Value(std::move(out));
    }
    case Conv::Details: {
      if (!v.is_object()) return std::unexpected(TypeError(a, "an object of strings", v));
      Value::Map out;
      // The block's map holds only text, so a nested object or a number among the details fails
      // the conversion, and the message names the entry at fault.
      for (const auto& [k, e] : v.items()) {
        if (!e.is_string())
          return core::Failf("contact point setting \"details\": expected a string for {:?}, got {}", k,
                             JSONTypeName(e));
        out[k] = e.get<std::string>();
      }
      return Value(std::move(out));
    }
  }
  // The switch has no default branch, which lets a compiler warn when a Conv value is not handled.
  // This line is reached only for such a value and gives a null.
  return Value();
}

// The attribute's value in a block: as set, else its default, else its zero value.
Value BlockValue(const Attribute& a, const Value& block) {
  // Only a null counts as unset. A `false` or 0 that is present in the block is returned as it is
  // and is not replaced by the default.
  const Value& v = block[a.name];
  if (!v.IsNull()) return v;
  if (a.defaultValue) return *a.defaultValue;
  // The zero value must have the attribute's type, because UnpackValue reads it with the accessor
  // for that type. An unset `responders`, for instance, becomes an empty list and is sent as an
  // empty array.
  switch (a.type) {
    case Bool:
      return Value(false);
    case Int:
      return Value(0);
    case List:
      return Value(Value::List{});
    case Map:
      return Value(Value::Map{});
    default:
      return Value("");
  }
}

// Counterpart of PackValue. It has no error path: the value comes from a block that follows the
// schema, or from BlockValue, which supplies one of the right type.
json UnpackValue(const Attribute& a, const Value& v) {
  switch (a.conv) {
    case Conv::Plain:
      if (a.type == Bool) return v.AsBool();
      return v.AsString();
    case Conv::Addresses: {
      // Addresses are joined with ";" whichever separator the server used, so "a,b" read from the
      // server goes back as "a;b". PackValue splits both to the same list.
      std::string joined;
      for (const auto& e : v.AsList()) {
        if (!joined.empty()) joined += ";";
        joined += e.AsString();
      }
      return joined;
    }
    case Conv::MaxAlerts:
      return v.AsInt();
    case Conv::IntText:
      // Written as text to mirror PackValue: 30 goes out as "30". An unset attribute arrives as 0
      // and so goes out as "0", which UnpackSettings keeps because it is not empty.
      return std::to_string(v.AsInt());
    case Conv::Responders: {
      json out = json::array();
      // The JSON library reads a braced list of pairs that each start with a string as an object,
      // so each push adds one object with these keys. All of them are written for each responder,
      // and the removal of empty texts in UnpackSettings does not reach into nested objects.
      for (const auto& r : v.AsList())
        out.push_back({{"type", r["type"].AsString()},
                       {"name", r["name"].AsString()},
                       {"username", r["username"].AsString()},
                       {"id", r["id"].AsString()}});
      return out;
    }
    case Conv::Details: {
      // Starting from an explicit object matters when there are no entries: a default-constructed
      // json would be sent as null instead of {}.
      json out = json::object();
      for (const auto& [k, e] : v.AsMap()) out[k] = e.AsString();
      return out;
    }
  }
  // As in PackValue, this is reached only for a Conv value that the switch does not handle.
  return nullptr;
}

// Element schema for the `responders` list. Its attribute names equal the JSON field names, which
// is why the conversions use the same string on both sides.
std::shared_ptr<schema::Resource> RespondersSchema() {
  auto r = std::make_shared<schema::Resource>();
  r->Description = "Defines a responder. Either id, name or username must be specified";
  r->Schema = {
      {"type", schema::Attr({.Type = schema::TypeString,
                             .Required = true,
                             .Description = "Type of the responder. Supported: team, teams, user, escalation, "
                                            "schedule or a template that is expanded to one of these values."})},
      {"name", schema::Attr({.Type = schema::TypeString,
                             .Optional = true,
                             .Description = "Name of the responder. Must be specified if username and id are empty."})},
      {"username", schema::Attr({.Type = schema::TypeString,
                                 .Optional = true,
                                 .Description = "User name of the responder. Must be specified if name and id are "
                                                "empty."})},
      {"id", schema::Attr({.Type = schema::TypeString,
                           .Optional = true,
                           .Description = "ID of the responder. Must be specified if name and username are empty."})},
  };
  return r;
}

}  // namespace

// Gives access to the shared table. A function-local static is built on the first call, and the
// language guarantees that this happens once even with concurrent callers. The returned reference,
// and references to its elements, stay valid until the program ends.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = BuildKinds();
  return kinds;
}

// Builds the block schema for one kind: first the attributes that all kinds share, then one for
// each row of the table. The names have to match those Pack writes and UnpackSettings reads.
std::shared_ptr<schema::Resource> BlockSchema(const Kind& kind) {
  auto r = std::make_shared<schema::Resource>();
  // A row in the table must not be called `uid`, `disable_resolve_message` or `settings`, because
  // its schema would replace the shared one. `settings` is marked sensitive as a whole, since it
  // can hold arbitrary keys whose contents are not known here.
  r->Schema = {
      {"uid", schema::Attr({.Type = schema::TypeString,
                            .Computed = true,
                            .Description = "The UID of the contact point."})},
      {"disable_resolve_message", schema::Attr({.Type = Bool,
                                                .Optional = true,
                                                .Default = Value(false),
                                                .Description = "Whether to disable sending resolve messages."})},
      {"settings", schema::Attr({.Type = Map,
                                 .Optional = true,
                                 .Sensitive = true,
                                 .Default = Value(Value::Map{}),
                                 .Description = "Additional custom properties to attach to the notifier.",
                                 .Elem = schema::Attr({.Type = schema::TypeString})})},
  };
  for (const Attribute& a : kind.attributes) {
    // Optional and Required are derived from the same flag, so exactly one of them is true. No
    // required row in the table has a default.
    schema::Schema s{.Type = a.type,
                     .Optional = !a.required,
                     .Required = a.required,
                     .Sensitive = a.sensitive,
                     .Default = a.defaultValue,
                     .Description = a.description};
    // Responders are tested before the general list case because they are a List as well; in the
    // other order their elements would be declared as plain text.
    if (a.conv == Conv::Responders) {
      s.Elem = RespondersSchema();
    } else if (a.type == List) {
      // Empty elements are refused because they would not survive a round trip. The addresses "a",
      // "" and "b" would be joined to "a;;b" and read back as just "a" and "b".
      s.Elem = schema::Attr({.Type = schema::TypeString, .ValidateFunc = schema::validation::StringIsNotEmpty()});
    } else if (a.type == Map) {
      s.Elem = schema::Attr({.Type = schema::TypeString});
    }
    // Rows without a value list get no validation. `parse_mode` is the one row that ignores case,
    // so `html` is accepted there as well as `HTML`.
    if (!a.oneOf.empty()) s.ValidateFunc = schema::validation::StringInSlice(a.oneOf, a.ignoreCase);
    r->Schema[a.name] = schema::Attr(std::move(s));
  }
  return r;
}

// Builds the block for one contact point from the JSON settings. Known keys are converted and
// taken out of a working copy, secure fields are then restored from `prior`, and what is left over
// goes into `settings`. The first value that cannot be converted fails the whole call, so no
// partly filled block is returned. `prior` may be null, for example when there is no earlier block
// to take values from.
core::Result<Value::Map> Pack(const Kind& kind, const std::string& uid, bool disableResolveMessage,
                              const json& settings, const Value* prior) {
  // The lookups below need an object. Null is let through and handled as an object without keys,
  // while an array or a text is an error.
  if (!settings.is_null() && !settings.is_object())
    return core::Failf("contact point settings: expected an object, got {}", JSONTypeName(settings));
  // A copy is needed because the loop erases the keys it has handled and the caller's settings are
  // const.
  json rest = settings.is_null() ? json::object() : settings;
  Value::Map block{{"uid", uid}, {"disable_resolve_message", disableResolveMessage}};
  for (const Attribute& a : kind.attributes) {
    // The lookup uses the JSON key and the result is stored under the block name. A key that is
    // absent leaves the attribute out of the block.
    auto it = rest.find(a.key);
    if (it == rest.end() || it->is_null()) continue;
    auto v = PackValue(a, *it);
    if (!v) return std::unexpected(v.error());
    block[a.name] = std::move(*v);
    // Erasing comes last because `it` refers to the value being converted. Removing the key also
    // keeps it out of the leftovers, where it would appear a second time under `settings`.
    rest.erase(it);
  }
  // This runs after the conversion so that an earlier secure value wins over whatever the settings
  // contain for it. A field that `prior` does not have keeps the value just read, if there was
  // one.
  if (prior)
    for (const auto& field : kind.secureFields)
      if (const Value& p = (*prior)[field]; !p.IsNull()) block[field] = p;
  Value::Map leftover;
  // The `settings` map holds only text. Strings are copied without their JSON quotes, and other
  // values are stored as JSON text, so true becomes "true" and [1,2] becomes "[1,2]".
  for (const auto& [k, v] : rest.items()) leftover[k] = v.is_string() ? v.get<std::string>() : v.dump();
  block["settings"] = Value(std::move(leftover));
  return block;
}

// Counterpart of Pack: builds the JSON settings to send for one block. `uid` and
// `disable_resolve_message` are not part of the result, so the caller has to pass them on
// separately.
json UnpackSettings(const Kind& kind, const Value& block) {
  json settings = json::object();
  // The free-form entries go in first so that the attributes written next take precedence when
  // both use the same key.
  for (const auto& [k, v] : block["settings"].AsMap()) settings[k] = v.AsString();
  // Each row is written whether or not it is set, because BlockValue always yields something. An
  // unset `single_email` is thus sent as false, and an unset `api_version` as its default "v2".
  for (const Attribute& a : kind.attributes) settings[a.key] = UnpackValue(a, BlockValue(a, block));
  // Leaves out empty texts, so that text attributes nobody filled in are not sent. False, 0, empty
  // arrays and empty objects stay. With {"url": "u", "title": "", "maxAlerts": 0} only `title` is
  // removed.
  for (auto it = settings.begin(); it != settings.end();) {
    if (it->is_string() && it->get<std::string>().empty())
      it = settings.erase(it);
    else
      ++it;
  }
  return settings;
}

}  // namespace orvane::notifiers
