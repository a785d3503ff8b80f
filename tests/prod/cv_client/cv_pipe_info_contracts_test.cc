// Pipe information: the request written, the answer with its stage
// locations, credentials, key and overrides read, the provider check, and
// secrets kept out of every error and debug text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prod/cv_client/cv_contracts.h"

namespace orrery::prod::cv_client {
namespace {

namespace json = platform::json;

// Several values sit at the edge of their range: 65535 is the u16 maximum, 255 the u8 maximum, and
// 0 the minimum. The tests replace "65535", "255" and "90" by their first match, so each must
// occur only once here.
constexpr std::string_view kParameters =
    R"({"max_client_lag_seconds":1,"rowset_flush_threshold_kb":65535,)"
    R"("max_buffered_kb_for_rowset_mode":3,"rowset_threshold_lookback_seconds":4,)"
    R"("rowset_threshold_ewma_weight":255,"target_file_size_compressed_mb":6,)"
    R"("cpu_throttle_high_watermark_percent":90,"cpu_throttle_low_watermark_percent":70,)"
    R"("mem_throttle_high_watermark_percent":80,"mem_throttle_low_watermark_percent":0})";

// An S3 stage location with every key, an unknown key and credential keys in
// lower case (unknown too).
std::string s3_location() {
  return std::string(
             R"({"expiry_time_ms":1700000000000,"location_type":"S3","use_s3_regional_url":true,)"
             R"("location":"bkt/path/x","region":"us-west-2","storage_account":null,)"
             R"("bucket_name":"bkt","path_prefix":"path/x","use_fips":false,)"
             R"("creds":{"AWS_KEY_ID":"AKIA1","AWS_SECRET_KEY":"sk","AWS_TOKEN":"st",)"
             R"("aws_token":"ignored"},"future":[{"x":[1,null]}],"parameters":)") +
         std::string(kParameters) + "}";
}

// A GCS stage location with only its required keys.
constexpr std::string_view kGcsLocation =
    R"({"expiry_time_ms":1,"location_type":"GCS","use_s3_regional_url":false,)"
    R"("location":"b/p","region":"","creds":{"GCS_ACCESS_TOKEN":"ya29"}})";

// pipe_key_id is text here. PipeKeyIdFromTextOrNumber checks the numeric form.
constexpr std::string_view kEncryption =
    R"({"pipe_key":"a2V5","pipe_key_id":"k1","diversifier":"div"})";

// encryption_member is inserted as given, so callers can pass either key name, both or neither.
// tail must start with its own comma.
std::string pipe_info(std::string_view encryption_member, std::string_view tail = "") {
  return R"({"rowset_stage_location":)" + s3_location() + R"(,"durable_stage_location":)" +
         std::string(kGcsLocation) + "," + std::string(encryption_member) + std::string(tail) + "}";
}

// Replaces only the first match. A missing target fails the current test and returns the body
// unchanged, so later checks still run.
std::string replaced(std::string body, std::string_view what, std::string_view with) {
  const std::size_t at = body.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) body.replace(at, what.size(), with);
  return body;
}

template <class T>
std::string read_error(std::string_view body) {
  const json::ReadResult<T> r = json::parse<T>(body);
  return r.ok() ? "<read>" : r.error().text();
}

// The request has no fields to set: generate_new_token is true and the encryption version is a
// fixed text.
TEST(CvPipeInfoContractsTest, RequestBodyIsByteExact) {
  json::JsonWriter w;
  EXPECT_EQ(CvGetPipeInfoRequest{}.write_json(w), nullptr);
  EXPECT_EQ(w.str(), R"({"generate_new_token":true,"encryption_version":"AES-CTR-128.1"})");
}

// Unknown keys are skipped at the top level, in the overrides and inside a stage location.
// Credential keys are matched in upper case, so the lower-case aws_token is ignored.
TEST(CvPipeInfoContractsTest, ReadsTheWholeAnswer) {
  const auto r = json::parse<CvPipeInfoResult>(
      pipe_info(std::string(R"("encryption_info":)") + std::string(kEncryption),
                R"(,"parameter_overrides":{"max_append_request_buffer_duration_ms":"250",)"
                R"("binary_input_format":"HEX","new":{}},"unknown":[[[]]])"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const CvPipeInfoResult& info = r.value();

  const CvStageLocationInfo& s3 = info.rowset_stage_location;
  EXPECT_EQ(s3.expiry_time_ms, 1700000000000u);
  EXPECT_EQ(s3.location_type, "S3");
  EXPECT_TRUE(s3.use_s3_regional_url);
  EXPECT_EQ(s3.location, "bkt/path/x");
  EXPECT_EQ(s3.region, "us-west-2");
  EXPECT_FALSE(s3.storage_account.has_value());
  EXPECT_FALSE(s3.storage_endpoint.has_value());
  EXPECT_EQ(s3.bucket_name, "bkt");
  EXPECT_EQ(s3.path_prefix, "path/x");
  EXPECT_EQ(s3.use_fips, false);
  // The positional order is AWS key id, secret key, token, then the Azure SAS token, GCS account
  // key and GCS access token, the last three absent.
  EXPECT_EQ(s3.creds, (CvPipeCredentials{"AKIA1", "sk", "st", {}, {}, {}}));
  ASSERT_TRUE(s3.parameters.has_value());
  // The positional order follows the key order in kParameters.
  EXPECT_EQ(*s3.parameters, (CvParameters{1, 65535, 3, 4, 255, 6, 90, 70, 80, 0}));

  // bucket_name and path_prefix are missing from the GCS location, so they read as empty text,
  // while use_fips and parameters read as absent.
  const CvStageLocationInfo& gcs = info.durable_stage_location;
  EXPECT_EQ(gcs.bucket_name, "");
  EXPECT_EQ(gcs.path_prefix, "");
  EXPECT_FALSE(gcs.use_fips.has_value());
  EXPECT_FALSE(gcs.parameters.has_value());
  EXPECT_EQ(gcs.creds.gcs_access_token, "ya29");

  EXPECT_EQ(info.encryption_info, (CvPipeEncryptionInfo{"a2V5", "k1", "div"}));
  EXPECT_EQ(info.parameter_overrides.max_append_request_buffer_duration_ms, 250u);
  EXPECT_EQ(info.parameter_overrides.binary_input_format, BinaryInputFormat::HEX);

  // A copy shares nothing with the original.
  CvStageLocationInfo copy = s3;
  // aws_token is an optional string, so -> reaches the held text of the copy.
  copy.creds.aws_token->assign("changed");
  EXPECT_EQ(s3.creds.aws_token, "st");
}

// The key may arrive as pipe_encryption_info or encryption_info. A missing parameter_overrides
// reads as the default record, while an explicit null is refused.
TEST(CvPipeInfoContractsTest, EncryptionKeyUnderEitherNameAndDefaultOverrides) {
  const std::string encryption(kEncryption);
  for (const std::string& body :
       {pipe_info(R"("pipe_encryption_info":)" + encryption),
        pipe_info(R"("encryption_info":)" + encryption, R"(,"parameter_overrides":{})")}) {
    const auto r = json::parse<CvPipeInfoResult>(body);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().encryption_info.pipe_key_id, "k1");
    EXPECT_EQ(r.value().parameter_overrides, CvParameterOverrides{});
  }

  const std::string both =
      pipe_info(R"("pipe_encryption_info":)" + encryption + R"(,"encryption_info":)" + encryption);
  // The alias counts as the same field, so giving both is a duplicate. The column is the index of
  // the second key plus 17, the length of `"encryption_info"`, which lands on its closing quote.
  EXPECT_EQ(read_error<CvPipeInfoResult>(both),
            "duplicate field `encryption_info` at line 1 column " +
                std::to_string(both.rfind(R"("encryption_info")") + 17));
  const std::string neither = pipe_info(R"("x":1)");
  // A missing field is reported at the closing brace, which is the last column of the body.
  EXPECT_EQ(read_error<CvPipeInfoResult>(neither),
            "missing field `encryption_info` at line 1 column " + std::to_string(neither.size()));
  const std::string null_key = pipe_info(R"("pipe_encryption_info":null)");
  // size() − 1 is the last 'l' of null, just before the closing brace.
  EXPECT_EQ(read_error<CvPipeInfoResult>(null_key),
            "invalid type: null, expected struct CvPipeEncryptionInfo at line 1 column " +
                std::to_string(null_key.size() - 1));
  const std::string null_overrides =
      pipe_info(R"("encryption_info":)" + encryption, R"(,"parameter_overrides":null)");
  EXPECT_EQ(read_error<CvPipeInfoResult>(null_overrides),
            "invalid type: null, expected struct CvParameterOverrides at line 1 column " +
                std::to_string(null_overrides.size() - 1));
  const std::string no_locations = R"({"encryption_info":)" + encryption + "}";
  // Several required keys are missing, and the first in declaration order, rowset_stage_location,
  // is reported.
  EXPECT_EQ(read_error<CvPipeInfoResult>(no_locations),
            "missing field `rowset_stage_location` at line 1 column " +
                std::to_string(no_locations.size()));
}

// A string is kept as given. A number is turned into text: integers in the i64 range are printed
// exactly, and other numbers are printed in their shortest form with no trailing ".0".
TEST(CvPipeInfoContractsTest, PipeKeyIdFromTextOrNumber) {
  const std::string twenty_one_zeros(21, '0');
  struct Case {
    std::string value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"("k1")", "k1"},
      {R"("")", ""},
      {"42", "42"},
      {"-5", "-5"},
      {"0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Beyond the signed range the value is a double, printed in its
      // shortest digits and padded with zeros, never with an exponent.
      {"9223372036854775808", "9223372036854776000"},
      {"18446744073709551615", "18446744073709552000"},
      {"1.5", "1.5"},
      {"-1.5", "-1.5"},
      {"2.0", "2"},
      {"2e0", "2"},
      {"1e21", "1" + twenty_one_zeros},
      {"1E+21", "1" + twenty_one_zeros},
      {"123456789012345678901234567890", "123456789012345680000000000000"},
      {"0.1", "0.1"},
      {"1e-7", "0.0000001"},
      {"1.25e-3", "0.00125"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"5e-324", "0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto r = json::parse<CvPipeEncryptionInfo>(
        R"({"pipe_key":"a","diversifier":"d","pipe_key_id":)" + c.value + "}");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value().pipe_key_id, c.text);
  }
  // Values that are neither text nor a number all fail with the untagged-enum message, at the last
  // character of the value.
  for (const char* value : {"null", "true", "[1]", R"({"id":1})"}) {
    SCOPED_TRACE(value);
    const std::string body = std::string(R"({"pipe_key_id":)") + value + "}";
    EXPECT_EQ(read_error<CvPipeEncryptionInfo>(body),
              "data did not match any variant of untagged enum StringOrNumber at line 1 column " +
                  std::to_string(body.size() - 1));
  }
}

// Each case builds its body by editing a fixture and computes its expected column from that body.
// at() returns the index where the marker ends plus extra, which is the 1-based column of the
// marker's last character.
TEST(CvPipeInfoContractsTest, StageLocationReadingFailures) {
  const std::string s3 = s3_location();
  const std::string gcs(kGcsLocation);
  auto error = [](const std::string& body) { return read_error<CvStageLocationInfo>(body); };
  auto at = [](const std::string& body, std::string_view marker, std::size_t extra = 0) {
    return std::to_string(body.find(marker) + marker.size() + extra);
  };

  struct Case {
    const char* what;
    std::string body;
    std::string message;  // without the position
    std::string column;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, std::string body, std::string message, std::string column) {
    cases.push_back({what, std::move(body), std::move(message), std::move(column)});
  };
  {
    std::string b = replaced(gcs, R"("use_s3_regional_url":false,)", "");
    add("missing use_s3_regional_url", b, "missing field `use_s3_regional_url`",
        std::to_string(b.size()));
    b = replaced(gcs, R"("region":"",)", "");
    add("missing region", b, "missing field `region`", std::to_string(b.size()));
    b = replaced(gcs, R"(,"creds":{"GCS_ACCESS_TOKEN":"ya29"})", "");
    add("missing creds", b, "missing field `creds`", std::to_string(b.size()));
    b = replaced(s3, R"("bucket_name":"bkt")", R"("bucket_name":null)");
    add("null bucket_name", b, "invalid type: null, expected a string",
        at(b, R"("bucket_name":null)"));
    b = replaced(s3, R"("path_prefix":"path/x")", R"("path_prefix":null)");
    add("null path_prefix", b, "invalid type: null, expected a string",
        at(b, R"("path_prefix":null)"));
    b = replaced(gcs, R"("creds":{"GCS_ACCESS_TOKEN":"ya29"})", R"("creds":null)");
    add("null creds", b, "invalid type: null, expected struct CvPipeCredentials",
        at(b, R"("creds":null)"));
    b = replaced(gcs, R"("creds":{"GCS_ACCESS_TOKEN":"ya29"})", R"("creds":"x")");
    add("text creds", b, "invalid type: string, expected struct CvPipeCredentials",
        at(b, R"("creds":"x")"));
    // "1," first matches the expiry value. The prefix `{"expiry_time_ms":` is 18 characters, so
    // `"1"` and `1.0` end at column 21 and `-1` ends at column 20.
    b = replaced(gcs, "1,", R"("1",)");
    add("expiry as text", b, "invalid type: string, expected u64", "21");
    b = replaced(gcs, "1,", "1.0,");
    add("expiry as fraction", b, "invalid type: floating point `1.0`, expected u64", "21");
    b = replaced(gcs, "1,", "-1,");
    add("negative expiry", b, "invalid value: integer `-1`, expected u64", "20");
    b = replaced(gcs, R"("location_type":"GCS")", R"("location_type":["GCS"])");
    add("array for text", b, "invalid type: sequence, expected a string",
        at(b, R"("location_type":[)"));
    b = replaced(gcs, R"("use_s3_regional_url":false)", R"("use_s3_regional_url":"false")");
    add("text for boolean", b, "invalid type: string, expected a boolean",
        at(b, R"("use_s3_regional_url":"false")"));
    b = replaced(gcs, R"("GCS_ACCESS_TOKEN":"ya29")", R"("GCS_ACCESS_TOKEN":7)");
    add("number for credential", b, "invalid type: integer `7`, expected a string",
        at(b, R"("GCS_ACCESS_TOKEN":7)"));
    b = replaced(gcs, R"("region":"")", R"("region":"","region":"")");
    // The extra 8 is the length of `"region"`, which places the column on the closing quote of the
    // repeated key.
    add("duplicate", b, "duplicate field `region`", at(b, R"("region":"",)", 8));
    b = gcs + " }";
    add("trailing characters", b, "trailing characters", std::to_string(b.size()));
    b = gcs.substr(0, gcs.size() - 1);
    add("EOF", b, "EOF while parsing an object", std::to_string(b.size()));
    const std::string deep_prefix = R"({"x":)" + std::string(127, '[');
    // The first "{" is the outer object, so the nested arrays start at depth 2 and 127 brackets
    // reach 128. The error column is the length of deep_prefix, the last '['.
    b = replaced(gcs, "{", deep_prefix + std::string(127, ']') + ",");
    add("depth 128", b, "recursion limit exceeded", std::to_string(deep_prefix.size()));
    b = replaced(gcs, "{", R"({"x":)" + std::string(126, '[') + std::string(126, ']') + ",");
    // An empty column makes the expected text "<read>" alone, with no position appended.
    cases.push_back({"depth 127 is read", b, "<read>", ""});
  }
  const std::string params(kParameters);
  {
    // Renaming the last key leaves it missing, reported at the closing brace of the parameters
    // object.
    std::string p = replaced(params, R"("mem_throttle_low_watermark_percent":0)", R"("x":0)");
    std::string b = replaced(s3, params, p);
    add("parameters without a key", b, "missing field `mem_throttle_low_watermark_percent`",
        at(b, R"("x":0})"));
    // 70000 exceeds the u16 maximum of 65535.
    p = replaced(params, "65535", "70000");
    b = replaced(s3, params, p);
    add("u16 out of range", b, "invalid value: integer `70000`, expected u16", at(b, ":70000"));
    // The first "255" is the EWMA weight, and 256 is one past the u8 maximum.
    p = replaced(params, "255", "256");
    b = replaced(s3, params, p);
    add("u8 out of range", b, "invalid value: integer `256`, expected u8", at(b, ":256"));
    // The first "90" is the CPU high watermark, a u8, so -1 is out of range.
    p = replaced(params, "90", "-1");
    b = replaced(s3, params, p);
    add("negative u8", b, "invalid value: integer `-1`, expected u8", at(b, ":-1"));
    p = replaced(params, R"("max_client_lag_seconds":1)", R"("max_client_lag_seconds":"1")");
    b = replaced(s3, params, p);
    add("number as text", b, "invalid type: string, expected u16",
        at(b, R"("max_client_lag_seconds":"1")"));
    p = replaced(params, "\"max_client_lag_seconds\":1", "\"max_client_lag_seconds\":1.0");
    b = replaced(s3, params, p);
    add("number as fraction", b, "invalid type: floating point `1.0`, expected u16",
        at(b, "\"max_client_lag_seconds\":1.0"));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error(c.body),
              c.column.empty() ? c.message : c.message + " at line 1 column " + c.column);
  }

  // Absent or null parameters read as none; credential keys are upper case.
  for (const std::string& body :
       {gcs, replaced(gcs, R"("region":"")", R"("region":"","parameters":null)")}) {
    const auto r = json::parse<CvStageLocationInfo>(body);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r.value().parameters.has_value());
  }
  // The lower-case key is skipped, so every credential reads as absent, the same as a default
  // CvPipeCredentials.
  const auto lower = json::parse<CvStageLocationInfo>(
      replaced(gcs, R"("GCS_ACCESS_TOKEN":"ya29")", R"("gcs_access_token":"ya29")"));
  ASSERT_TRUE(lower.ok()) << lower.error().text();
  EXPECT_EQ(lower.value().creds, CvPipeCredentials{});
}

// location_type must be exactly S3, AZURE or GCS. S3 needs all three AWS credentials, and an empty
// one still counts as present. GCS needs either of its two. AZURE checks the SAS token, then
// storage_account, then storage_endpoint, reporting the first that is missing. Each failure is
// Fatal with status 500 and no source error.
TEST(CvPipeInfoContractsTest, ValidateForProvider) {
  auto location = [](std::string type) {
    CvStageLocationInfo l;
    l.location_type = std::move(type);
    l.location = "bkt/some/path";
    return l;
  };
  const std::string tail = " Location type: {T}, Location: bkt/some/path";
  const std::string aws =
      "Server provided AWS stage location but missing required AWS credentials (AWS_KEY_ID, "
      "AWS_SECRET_KEY, AWS_TOKEN). This indicates a server-side configuration issue.";
  const std::string gcs =
      "Server provided GCS stage location but missing required GCS credentials "
      "(GCS_SERVICE_ACCOUNT_KEY_BASE64 or GCS_ACCESS_TOKEN). This indicates a server-side "
      "configuration issue.";
  const std::string sas =
      "Server provided Azure stage location but missing AZURE_SAS_TOKEN in credentials. This "
      "indicates a server-side configuration issue.";
  const std::string account =
      "Server provided Azure stage location but missing storage_account field. This indicates a "
      "server-side configuration issue.";
  const std::string endpoint =
      "Server provided Azure stage location but missing endPoint field. This indicates a "
      "server-side configuration issue.";
  auto unsupported = [](const std::string& type) {
    return "Server provided unsupported location_type: '" + type +
           "'. Supported types are 'S3', 'AZURE', and 'GCS'. Location: bkt/some/path";
  };

  struct Case {
    const char* what;
    CvStageLocationInfo location;
    std::string message;  // empty: passes
  };
  std::vector<Case> cases;
  auto with = [&](const char* type, auto change) {
    CvStageLocationInfo l = location(type);
    change(l);
    return l;
  };
  auto s3_creds = [](CvStageLocationInfo& l) {
    l.creds.aws_key_id = "k";
    l.creds.aws_secret_key = "s";
    l.creds.aws_token = "t";
  };
  auto azure_all = [](CvStageLocationInfo& l) {
    l.creds.azure_sas_token = "sv=1";
    l.storage_account = "acct";
    l.storage_endpoint = "blob.example";
  };
  cases.push_back({"s3 complete", with("S3", s3_creds), ""});
  cases.push_back({"s3 empty token counts",
                   with("S3",
                        [&](auto& l) {
                          s3_creds(l);
                          l.creds.aws_token = "";
                        }),
                   ""});
  cases.push_back({"s3 without token",
                   with("S3",
                        [&](auto& l) {
                          s3_creds(l);
                          l.creds.aws_token.reset();
                        }),
                   aws});
  cases.push_back({"s3 with other kinds' creds",
                   with("S3",
                        [](auto& l) {
                          l.creds.azure_sas_token = "x";
                          l.creds.gcs_access_token = "y";
                        }),
                   aws});
  cases.push_back(
      {"gcs token only", with("GCS", [](auto& l) { l.creds.gcs_access_token = "t"; }), ""});
  cases.push_back({"gcs key only",
                   with("GCS", [](auto& l) { l.creds.gcs_service_account_key_base64 = "e30="; }),
                   ""});
  // The AWS credentials do not satisfy GCS, so this fails as if GCS had no credentials.
  cases.push_back({"gcs without both", with("GCS", s3_creds), gcs});
  cases.push_back({"azure complete", with("AZURE", azure_all), ""});
  cases.push_back({"azure without sas",
                   with("AZURE",
                        [&](auto& l) {
                          azure_all(l);
                          l.creds.azure_sas_token.reset();
                          l.storage_account.reset();
                        }),
                   sas});
  cases.push_back({"azure without account or endpoint",
                   with("AZURE",
                        [&](auto& l) {
                          azure_all(l);
                          l.storage_account.reset();
                          l.storage_endpoint.reset();
                        }),
                   account});
  cases.push_back({"azure without endpoint",
                   with("AZURE",
                        [&](auto& l) {
                          azure_all(l);
                          l.storage_endpoint.reset();
                        }),
                   endpoint});
  cases.push_back({"lower case", with("s3", s3_creds), unsupported("s3")});
  cases.push_back({"empty type", with("", s3_creds), unsupported("")});
  cases.push_back({"azure blob", with("AZURE_BLOB", azure_all), unsupported("AZURE_BLOB")});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const util::Status status = c.location.validate_for_provider();
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().display();
      continue;
    }
    ASSERT_FALSE(status.ok());
    const util::IngestError& e = status.error();
    ASSERT_TRUE(e.is<util::IngestError::Fatal>());
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.source(), nullptr);
    std::string expected = c.message;
    // The unsupported-type message already names the location, so no type and location suffix is
    // appended to it.
    if (c.message.starts_with("Server provided unsupported")) {
      EXPECT_EQ(e.get_if<util::IngestError::Fatal>()->message, expected);
      continue;
    }
    // Every other message gets the suffix, with {T} replaced by this case's location type.
    expected += replaced(tail, "{T}", c.location.location_type);
    EXPECT_EQ(e.get_if<util::IngestError::Fatal>()->message, expected);
  }

  // Every storage kind refuses a location whose credentials are all absent.
  for (const char* type : {"S3", "GCS", "AZURE"}) {
    // The Azure account and endpoint are set, so for Azure the failure comes from the missing SAS
    // token.
    CvStageLocationInfo l = location(type);
    l.storage_account = "a";
    l.storage_endpoint = "e";
    EXPECT_FALSE(l.validate_for_provider().ok()) << type;
  }
}

TEST(CvPipeInfoContractsTest, SecretsNeverShowInErrorsOrDebugForms) {
  // The checks below search for "K9pQ", a substring of this secret, so an error that quotes only
  // part of it is still caught.
  const std::string secret = "zQ8kB6fO0qR4qN0dM1yJ2bCj";  // planted in every credential
  const std::string creds = R"({"AWS_KEY_ID":")" + secret + R"(","AWS_SECRET_KEY":")" + secret +
                            R"(","AWS_TOKEN":")" + secret + R"(","AZURE_SAS_TOKEN":")" + secret +
                            R"(","GCS_SERVICE_ACCOUNT_KEY_BASE64":")" + secret +
                            R"(","GCS_ACCESS_TOKEN":")" + secret + R"("})";
  const std::string location =
      R"({"expiry_time_ms":1,"location_type":"S3","use_s3_regional_url":false,)"
      R"("location":"b/p","region":"r","creds":)" +
      creds + "}";
  const std::string key =
      R"({"pipe_key":")" + secret + R"(","pipe_key_id":")" + "id" + R"(","diversifier":"d"})";
  const std::string good = R"({"rowset_stage_location":)" + location +
                           R"(,"durable_stage_location":)" + location + R"(,"encryption_info":)" +
                           key + "}";
  const auto read = json::parse<CvPipeInfoResult>(good);
  ASSERT_TRUE(read.ok()) << read.error().text();

  // Each body breaks the JSON where the secret sits or right next to it. The cases cover a
  // repeated key, a bare word, a map or array where text is expected, a bad escape, a control
  // byte, an invalid byte, a body cut inside the secret, a second document and a stray '-'. Each
  // gives the reader a chance to echo the secret.
  const std::vector<std::string> malformed = {
      replaced(good, R"(,"region":"r")", ""),  // missing field
      replaced(good, R"("region":"r")",
               R"("region":")" + secret +
                   R"(",)"
                   R"("region":")" +
                   secret + R"(")"),                                                 // duplicate
      replaced(good, R"("AWS_TOKEN":")", R"("AWS_TOKEN":)" + secret + R"(,"x":")"),  // bare word
      replaced(good, R"("location_type":"S3")", R"("location_type":{"v":")" + secret + R"("})"),
      replaced(good, R"("pipe_key_id":"id")", R"("pipe_key_id":[")" + secret + R"("])"),
      replaced(good, R"("use_s3_regional_url":false)",
               R"("use_s3_regional_url":")" + secret + R"(")"),
      replaced(good, R"("AWS_KEY_ID":")" + secret, R"("AWS_KEY_ID":")" + secret + "\\q"),
      replaced(good, R"("AWS_KEY_ID":")" + secret, R"("AWS_KEY_ID":")" + secret + "\x01"),
      replaced(good, R"("AWS_KEY_ID":")" + secret, R"("AWS_KEY_ID":")" + secret + "\xff"),
      good.substr(0, good.find(secret) + 10),  // ends inside the secret
      good + R"({"after":")" + secret + R"("})",
      replaced(good, R"("GCS_ACCESS_TOKEN":")", R"("GCS_ACCESS_TOKEN":-")"),
  };
  for (std::size_t i = 0; i < malformed.size(); ++i) {
    SCOPED_TRACE(i);
    const json::ReadResult<CvPipeInfoResult> r = json::parse<CvPipeInfoResult>(malformed[i]);
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().text();
    EXPECT_EQ(text.find("K9pQ"), std::string::npos) << text;
  }

  // Secret fields appear as "***" with their byte count, 24 here, while the key id and the
  // location are shown in full.
  const std::string debug = read.value().debug();
  EXPECT_EQ(debug.find("K9pQ"), std::string::npos) << debug;
  EXPECT_NE(debug.find("aws_secret_key: Some(\"***\" (24 bytes))"), std::string::npos) << debug;
  EXPECT_NE(debug.find("pipe_key: \"***\" (24 bytes)"), std::string::npos) << debug;
  EXPECT_NE(debug.find("pipe_key_id: \"id\""), std::string::npos) << debug;
  EXPECT_NE(debug.find("location: \"b/p\""), std::string::npos) << debug;
  // With no credentials, debug still lists every field, each as None.
  EXPECT_EQ(
      CvPipeCredentials{}.debug(),
      "CvPipeCredentials { aws_key_id: None, aws_secret_key: None, aws_token: None, "
      "azure_sas_token: None, gcs_service_account_key_base64: None, gcs_access_token: None }");

  // The validation messages name the location, never a credential.
  CvStageLocationInfo l = read.value().rowset_stage_location;
  // Dropping the token makes validation fail while the other planted secrets remain, so the
  // error's debug text is checked for them.
  l.creds.aws_token.reset();
  const util::Status status = l.validate_for_provider();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().debug().find("K9pQ"), std::string::npos);
}

}  // namespace
}  // namespace orrery::prod::cv_client
