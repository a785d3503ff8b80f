// The real behaviour of the service's endpoints. Every function here runs
// with ServiceState::mutex_ held (called from ServiceState::handle).

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <set>

#include "codec.h"
#include "gcs_store.h"
#include "internal.h"
#include "keypair_jwt.h"

namespace orrery::local_service {
namespace {

// Request header whose value names the kind of bearer token: KEYPAIR_JWT, OAUTH or
// PROGRAMMATIC_ACCESS_TOKEN.
constexpr std::string_view kTokenTypeHeader = "X-Corvane-Authorization-Token-Type";
constexpr std::string_view kSessionHeader = "x-corvane-session";
constexpr std::string_view kEncryptionVersion = "AES-CTR-128.1";
constexpr std::string_view kNotFoundCode = "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED";
constexpr size_t kMaxStatusNames = 100;
// Ceiling of 4 GiB on the decoded size of any rows payload or file fragment.
constexpr uint64_t kMaxDecodedPayload = uint64_t{1} << 32;

using Request = ServiceState::Request;

// The text after a case-insensitive "Bearer " prefix, which may be empty; a header of only
// "Bearer" (6 characters) gives nullopt. Callers refuse the empty token.
std::optional<std::string> bearer_token(const Request& request) {
  const auto value = request.header("Authorization");
  if (!value || value->size() < 7 || !iequals(std::string_view(*value).substr(0, 7), "Bearer ")) {
    return std::nullopt;
  }
  return value->substr(7);
}

// The media type of the first Content-Type value, without parameters.
bool media_type_is(const Request& request, std::string_view expected) {
  const auto value = request.header("Content-Type");
  if (!value) return false;
  std::string_view type = *value;
  // Example: "application/json ; charset=utf-8" becomes "application/json " and then, after the
  // trailing blanks are trimmed, "application/json". Leading blanks are not trimmed.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return iequals(type, expected);
}

// Only plain decimal digits that fit in 64 bits: "", "+5", "-1", " 5", "5x" and values above
// 2^64-1 all give nullopt.
std::optional<uint64_t> parse_decimal(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The host the service names itself in scoped tokens: the account host with
// every '_' before the first ".ingest" turned into '-', as clients rewrite it.
std::string subdomain_of(std::string_view account_host) {
  // Example: "a_b.ingest.x_y" becomes "a-b.ingest.x_y"; a host without ".ingest" is returned
  // unchanged.
  const size_t match = account_host.find(".ingest");
  std::string host(account_host);
  if (match == std::string_view::npos) return host;
  std::replace(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(match), '_', '-');
  return host;
}

// Plain-text answer with a UTF-8 Content-Type header.
Outcome text_outcome(uint16_t status, std::string body) {
  Outcome o;
  o.status = status;
  o.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  o.body = std::move(body);
  return o;
}

// 415 answer naming the media type the endpoint requires.
Outcome unsupported_content_type(std::string_view expected) {
  return error_outcome(415, "ERR_UNSUPPORTED_CONTENT_TYPE",
                       "expected Content-Type " + std::string(expected));
}

// `path` with one more step, keeping whether it ended with a '/'.
std::string with_step(std::string_view path, std::string_view step) {
  // Example: "bkt/dir" and "client-3" give "bkt/dir/client-3"; "bkt/dir/" gives
  // "bkt/dir/client-3/".
  std::string out(path);
  if (out.ends_with('/')) return out.append(step).append("/");
  return out.append("/").append(step);
}

// The stage location as one client is given it: "expiry_time_ms" inserted
// first when the configured one has none, and the client's own step appended
// to a "location" that names a path (bucket, '/', path) and to a non-empty
// "path_prefix". Clients name their files alike (0, 1, ... each), so on one
// shared path two clients would overwrite each other's files before
// registering them. Anything else is sent as configured; a text that is not
// a JSON object as it is (tests use that for broken answers).
std::string stage_location(const std::string& text, uint64_t ttl_ms, std::string_view client_step) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return text;
  const boost::json::object& configured = parsed->as_object();
  const auto* location = configured.if_contains("location");
  const auto* prefix = configured.if_contains("path_prefix");
  const bool own_location = location != nullptr && location->is_string() &&
                            location->as_string().find('/') != boost::json::string::npos;
  const bool own_prefix = prefix != nullptr && prefix->is_string() && !prefix->as_string().empty();
  const bool expiry = configured.contains("expiry_time_ms");
  // With an expiry and nothing to personalise, the configured text is returned byte for byte.
  if (expiry && !own_location && !own_prefix) return text;
  boost::json::object stage;
  // The expiry is now plus the credentials TTL, both in milliseconds; it is inserted before the
  // configured keys are copied, so it comes first in the serialized object.
  if (!expiry) stage["expiry_time_ms"] = static_cast<uint64_t>(now_ms()) + ttl_ms;
  for (const auto& [key, value] : configured) stage[key] = value;
  // Assigning to an existing key keeps its place among the copied keys and only changes its value.
  if (own_location) stage["location"] = with_step(location->as_string(), client_step);
  if (own_prefix) stage["path_prefix"] = with_step(prefix->as_string(), client_step);
  return boost::json::serialize(stage);
}

// One required field of a file fragment and the JSON type check_fragment demands of it.
struct FragmentField {
  std::string_view name;
  enum Kind { Text, Unsigned, OptionalText, Number } kind;
};

// Every field here must be present; check_fragment reports the first failing one in this order.
constexpr FragmentField kFragmentFields[] = {
    {"file_path", FragmentField::Text},
    {"content_type", FragmentField::Text},
    {"file_etag", FragmentField::Text},
    {"file_length_bytes", FragmentField::Unsigned},
    {"fragment_length_bytes", FragmentField::Unsigned},
    {"fragment_length_uncompressed_bytes", FragmentField::Unsigned},
    {"fragment_start_offset_token", FragmentField::Text},
    {"fragment_end_offset_token", FragmentField::Text},
    {"fragment_row_count", FragmentField::Unsigned},
    {"fragment_start_byte_offset", FragmentField::Unsigned},
    {"diversifier", FragmentField::OptionalText},
    {"master_key_id", FragmentField::OptionalText},
    {"iv_base64", FragmentField::OptionalText},
    {"encryption_version", FragmentField::OptionalText},
    {"min_append_timestamp_ms", FragmentField::Number},
};

// Callers pass only fields that check_fragment has proven to be non-negative integers, so the
// int64 branch never sees a negative value.
uint64_t as_u64(const boost::json::value& v) {
  return v.is_uint64() ? v.as_uint64() : static_cast<uint64_t>(v.as_int64());
}

// The claims of a JWT (its middle part), when they are a JSON object.
std::optional<boost::json::object> jwt_claims(std::string_view token) {
  // A token with fewer than two dots has no claims part; text after a third dot is ignored here.
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // Claims must be unpadded Base64url; padded or non-canonical text gives nullopt.
  const auto text = codec::base64url_decode(token.substr(first + 1, second - first - 1));
  auto parsed = text ? parse_json(*text) : std::nullopt;
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

// The id ("jti") of a scoped token that check_scoped_auth has accepted.
uint64_t scoped_token_id(const Request& request) {
  // Precondition: check_scoped_auth has accepted the request, so the bearer token, its claims and
  // "jti" exist; without that check the dereferences are unguarded.
  return as_u64(jwt_claims(*bearer_token(request))->at("jti"));
}

// Returns a reason for the first problem found, or nullopt when the fragment's record is
// acceptable under `pipe`. It checks field presence and types first, then values; the file itself
// is not looked at here.
std::optional<std::string> check_fragment(const boost::json::value& value,
                                          const PipeSettings& pipe) {
  if (!value.is_object()) return "a file fragment must be a JSON object";
  const auto& fragment = value.as_object();
  for (const auto& field : kFragmentFields) {
    const auto* v = fragment.if_contains(field.name);
    const std::string name(field.name);
    if (v == nullptr) return "missing field " + name;
    switch (field.kind) {
      case FragmentField::Text:
        if (!v->is_string()) return name + " must be text";
        break;
      case FragmentField::OptionalText:
        if (!v->is_string()) return name + " is required to read an encrypted fragment";
        break;
      case FragmentField::Unsigned:
        if (!v->is_uint64() && !(v->is_int64() && v->as_int64() >= 0)) {
          return name + " must be an unsigned integer";
        }
        break;
      case FragmentField::Number:
        if (!v->is_number() || (v->is_int64() && v->as_int64() < 0) ||
            (v->is_double() && v->as_double() < 0)) {
          return name + " must be a non-negative integer";
        }
        break;
    }
  }
  if (fragment.at("content_type").as_string() != "application/x-ndjson") {
    return "content_type must be application/x-ndjson";
  }
  // Both offsets are known to be non-negative integers by now, so as_u64 is exact.
  const uint64_t file_length = as_u64(fragment.at("file_length_bytes"));
  const uint64_t start = as_u64(fragment.at("fragment_start_byte_offset"));
  const uint64_t length = as_u64(fragment.at("fragment_length_bytes"));
  // Written as a subtraction so a huge start plus length cannot wrap: with a file of 100 bytes,
  // start 90 and length 20, 20 > 10 refuses the fragment, while length 10 is accepted.
  if (start > file_length || length > file_length - start) {
    return "the fragment lies outside its file";
  }
  if (fragment.at("encryption_version").as_string() != kEncryptionVersion) {
    return "unsupported encryption_version";
  }
  if (fragment.at("master_key_id").as_string() != pipe.pipe_key_id) {
    return "master_key_id is not the pipe's key id";
  }
  if (fragment.at("diversifier").as_string() != pipe.diversifier) {
    return "diversifier is not the pipe's";
  }
  // Standard padded Base64 of exactly 16 bytes, which is 24 characters; AesCtr needs a 16-byte IV.
  const auto iv = codec::base64_decode(fragment.at("iv_base64").as_string());
  if (!iv || iv->size() != 16) return "iv_base64 must be 16 bytes in Base64";
  return std::nullopt;
}

// A stage the pipe information names: its kind and "bucket[/path]".
struct StageView {
  std::string type;
  std::string location;
};

// nullopt when the text is not a JSON object or lacks string "location_type" and "location".
std::optional<StageView> stage_view(const std::string& json) {
  const auto parsed = parse_json(json);
  const auto* object = parsed ? parsed->if_object() : nullptr;
  if (object == nullptr) return std::nullopt;
  const auto* type = object->if_contains("location_type");
  const auto* location = object->if_contains("location");
  if (type == nullptr || !type->is_string() || location == nullptr || !location->is_string()) {
    return std::nullopt;
  }
  return StageView{std::string(type->as_string()), std::string(location->as_string())};
}

// The bucket and object name of a stage file path.
std::pair<std::string, std::string> bucket_and_name(const std::string& path) {
  // Splits at the first '/': "bkt/dir/f" gives "bkt" and "dir/f". Callers pass paths that
  // locate_file accepted, which always hold a '/'.
  const size_t slash = path.find('/');
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Where a fragment's file lies. Only Google Cloud Storage stages are this
// service's own store; a fragment on any other stage (S3, Azure: other peers)
// is taken on trust and yields no rows.
FragmentFile locate_file(const boost::json::object& fragment, const PipeSettings& pipe,
                         const GcsStore& store) {
  // FragmentFile here is nullopt for a file on no GCS stage of the pipe; otherwise it is what the
  // store holds under the bucket and name, where an empty value means no such object.
  const std::string path(fragment.at("file_path").as_string());
  bool own = false;
  for (const std::string* json :
       {&pipe.rowset_stage_location_json, &pipe.durable_stage_location_json}) {
    auto view = stage_view(*json);
    // Both the rowset and the durable stage count; stages whose JSON lacks the expected fields or
    // that are not GCS are skipped.
    if (!view || view->type != "GCS") continue;
    // Trailing slashes are dropped, so "bkt/stage/" and "bkt/stage" both match "bkt/stage/f" but
    // not "bkt/stagex/f".
    std::string prefix = view->location;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // The path must name something below the prefix: "bkt/stage/" alone is not a file of the
    // stage.
    if (!prefix.empty() && path.size() > prefix.size() + 1 && path.starts_with(prefix + "/")) {
      own = true;
      break;
    }
  }
  if (!own) return std::nullopt;
  const auto [bucket, name] = bucket_and_name(path);
  return store.stored(bucket, name);
}

// Two present files match only when they are the same stored object by pointer, not by equal
// bytes, so a re-uploaded object is read again.
bool same_file(const FragmentFile& a, const FragmentFile& b) {
  return a.has_value() == b.has_value() && (!a || a->get() == b->get());
}

// Reads a fragment back from its file: the file's length and entity tag, then
// the fragment's bytes decrypted, decompressed and their rows counted in
// slices, so that neither the plain nor the decoded fragment is held whole.
FragmentRead read_fragment(const boost::json::object& fragment, const std::string& pipe_key_base64,
                           const FragmentFile& file, bool keep_rows) {
  // `refuse` also drops rows gathered so far, so a refused read never carries partial rows.
  FragmentRead read;
  const auto refuse = [&read](std::string why) {
    read.refusal = std::move(why);
    read.rows.clear();
    return std::move(read);
  };
  // A file on a foreign stage is accepted with no rows and no refusal.
  if (!file) return read;
  if (!*file)
    return refuse("the file " + std::string(fragment.at("file_path").as_string()) +
                  " is not in its stage");
  const StoredObject& object = **file;
  // The stored length and the hex MD5 entity tag must match the record before any decryption is
  // tried.
  if (object.bytes.size() != as_u64(fragment.at("file_length_bytes"))) {
    return refuse("file_length_bytes differs from the stored file's length " +
                  std::to_string(object.bytes.size()));
  }
  if (fragment.at("file_etag").as_string() != codec::hex(object.md5)) {
    return refuse("file_etag is not the stored file's entity tag");
  }
  const auto key = codec::base64_decode(pipe_key_base64);
  const auto iv = codec::base64_decode(fragment.at("iv_base64").as_string());
  // Each fragment is encrypted on its own, its counter starting at the IV.
  std::optional<codec::AesCtr> cipher;
  // A key or IV that fails to decode, or a key of the wrong size, leaves no usable cipher.
  if (key && iv) cipher.emplace(*key, *iv);
  if (!cipher || !cipher->ok()) return refuse("the fragment cannot be decrypted with the pipe key");

  // `last` starts as a line feed, so an empty decoded stream passes the line-feed check and fails
  // at finish instead.
  uint64_t rows = 0;
  char last = '\n';
  std::string partial;  // the start of a kept row that continues in the next piece
  // Called for every decoded piece; a row is counted at each line feed, and with `keep_rows` a
  // row's text is gathered in `partial` until its line feed appears, possibly several pieces
  // later. Kept rows do not include the line feed.
  const auto take = [&](std::string_view piece) {
    // The decoder hands over only non-empty pieces, so back() is safe.
    last = piece.back();
    for (size_t pos = 0; pos < piece.size();) {
      const void* eol = std::memchr(piece.data() + pos, '\n', piece.size() - pos);
      const size_t end = eol == nullptr
                             ? piece.size()
                             : static_cast<size_t>(static_cast<const char*>(eol) - piece.data());
      if (keep_rows) partial.append(piece.substr(pos, end - pos));
      if (eol == nullptr) break;
      ++rows;
      if (keep_rows) read.rows.push_back(std::exchange(partial, {}));
      pos = end + 1;
    }
  };
  constexpr size_t kSlice = 256 << 10;  // stays in the core's cache between the two steps
  // The per-thread buffer is reused by every call on the thread; each slice is decrypted into it
  // and decompressed before the next slice overwrites it.
  thread_local std::string plain(kSlice, '\0');
  codec::ZstdDecoder decoder(kMaxDecodedPayload);
  // check_fragment has proven the range lies within the file, and the length check above makes
  // that the stored object's size.
  const std::string_view bytes = std::string_view(object.bytes)
                                     .substr(as_u64(fragment.at("fragment_start_byte_offset")),
                                             as_u64(fragment.at("fragment_length_bytes")));
  // The cipher continues its counter across slices, so slicing gives the same plaintext as one
  // pass over the fragment.
  for (size_t done = 0; done < bytes.size(); done += kSlice) {
    const std::string_view slice = bytes.substr(done, kSlice);
    if (!cipher->apply(slice, plain.data())) {
      return refuse("the fragment cannot be decrypted with the pipe key");
    }
    // On a decode error the loop stops; finish then reports the error the decoder recorded.
    if (!decoder.feed(std::string_view(plain.data(), slice.size()), take)) break;
  }
  // Also refuses a zero-length fragment as an empty zstd payload, and a stream that stops inside a
  // frame.
  if (!decoder.finish()) return refuse("the decrypted fragment is not zstd: " + decoder.error());
  // Every row, the last one included, must end with a line feed: "a\nb" is refused.
  if (last != '\n') return refuse("the fragment's last row does not end with a line feed");
  const uint64_t declared = as_u64(fragment.at("fragment_row_count"));
  if (rows != declared) {
    return refuse("fragment_row_count is " + std::to_string(declared) + " but the fragment holds " +
                  std::to_string(rows) + " rows");
  }
  return read;
}

// Decodes the payload of a rows call and counts its rows: every line is a
// row, each ending with a line feed. Needs nothing of the state.
std::variant<DecodedRows, Outcome> decode_rows(const Request& request, bool keep_rows) {
  // Returns either the counted rows or the error answer to send. A compressed payload is decoded
  // whole, within the declared length and the 4 GiB ceiling.
  const auto encoding = request.header("Content-Encoding");
  // The declared uncompressed length, when the request gives one.
  const auto declared_text = request.header("x-corvane-uncompressed-content-length");
  uint64_t declared = 0;
  if (declared_text) {
    const auto parsed = parse_decimal(*declared_text);
    if (!parsed) {
      return error_outcome(400, "ERR_INVALID_REQUEST",
                           "malformed x-corvane-uncompressed-content-length");
    }
    declared = *parsed;
  }
  std::string decoded_storage;
  std::string_view payload = request.in.body;
  // Content-Encoding is matched case-insensitively and only "zstd" is known; without the header
  // the body is taken as it is.
  if (encoding) {
    if (!iequals(*encoding, "zstd")) {
      return error_outcome(415, "ERR_UNSUPPORTED_CONTENT_ENCODING", "only zstd is supported");
    }
    if (!declared_text) {
      return error_outcome(400, "ERR_INVALID_REQUEST",
                           "a compressed payload needs x-corvane-uncompressed-content-length");
    }
    // The ceiling is the declared length, so a payload that decodes to more fails as too large;
    // one that decodes to less is caught by the length comparison below.
    auto decoded = codec::zstd_decompress(payload, std::min(declared, kMaxDecodedPayload));
    if (!decoded.data) {
      return error_outcome(400, "ERR_INVALID_PAYLOAD",
                           "the payload does not decode to its declared length: " + decoded.error);
    }
    decoded_storage = std::move(*decoded.data);
    payload = decoded_storage;
  }
  // An uncompressed payload with the header must match it as well.
  if (declared_text && declared != payload.size()) {
    return error_outcome(400, "ERR_INVALID_PAYLOAD",
                         "the payload's length differs from x-corvane-uncompressed-content-length");
  }
  // The header is only checked for form; its value is not used.
  if (const auto min_append = request.header("x-corvane-min-append-timestamp-ms");
      min_append && !parse_decimal(*min_append)) {
    return error_outcome(400, "ERR_INVALID_REQUEST", "malformed x-corvane-min-append-timestamp-ms");
  }

  DecodedRows decoded;
  decoded.payload_bytes = payload.size();
  boost::json::parse_options options;
  options.max_depth = 10'000;  // rows may nest deeper than the reader's default
  // Unlike fragments, a last line without a line feed still counts as a row, and a final line feed
  // adds no empty row. Example: "{}\n[1]\n" gives 2 rows, 1 of them bad; an empty line in between
  // is a third, bad row.
  for (size_t pos = 0; pos < payload.size();) {
    size_t eol = payload.find('\n', pos);
    if (eol == std::string_view::npos) eol = payload.size();
    const std::string_view row = payload.substr(pos, eol - pos);
    // Each row parses into a 4 KiB stack buffer first, released at the end of the iteration, so
    // the parsed value never outlives its row.
    unsigned char scratch_buffer[4096];
    boost::json::monotonic_resource scratch(scratch_buffer, sizeof scratch_buffer);
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(row, ec, &scratch, options);
    if (ec || !parsed.is_object()) ++decoded.bad_rows;
    // Kept rows include bad ones and are copies of the line without its line feed.
    if (keep_rows) decoded.kept.emplace_back(row);
    ++decoded.rows;
    pos = eol + 1;
  }
  return decoded;
}

}  // namespace

// Routes one request; the order matters: a malformed target is refused first, then the GCS store
// gets any request it recognises, then unknown paths get 404 and known paths with an unsupported
// method get 405.
Outcome ServiceState::real_answer(const Request& request) {
  if (!request.target_ok) {
    return error_outcome(400, "ERR_INVALID_URL", "malformed percent-encoding in the URL");
  }
  if (auto gcs = gcs_->handle(request)) return std::move(*gcs);
  if (!request.known_path) return text_outcome(404, "no such endpoint\n");
  if (!request.endpoint) return error_outcome(405, "ERR_METHOD_NOT_ALLOWED", "method not allowed");
  switch (*request.endpoint) {
    case Endpoint::HostLookup: return host_lookup(request);
    case Endpoint::ScopedToken: return scoped_token(request);
    case Endpoint::PipeInfo: return pipe_info(request);
    case Endpoint::OpenChannel: return open_channel(request);
    case Endpoint::DropChannel: return drop_channel(request);
    case Endpoint::ChannelStatus: return channel_status(request);
    case Endpoint::InsertRows: return insert_rows(request);
    case Endpoint::InsertFileFragments: return insert_file_fragments(request);
    case Endpoint::Telemetry: return telemetry(request);
    case Endpoint::OAuthToken: return oauth_token(request);
  }
  // Reached only for an endpoint value that matches no case above.
  return text_outcome(404, "no such endpoint\n");
}

// Checks run in a fixed order and the first failure answers: token present, known token type,
// key-pair signature when public keys are configured, issued OAuth token when required, the vumo
// service token, and finally the accepted-token list. An empty list accepts any token that passed
// the earlier checks.
std::optional<Outcome> ServiceState::check_base_auth(const Request& request) const {
  const auto token = bearer_token(request);
  if (!token || token->empty()) {
    return error_outcome(401, "ERR_MISSING_TOKEN", "a bearer token is required");
  }
  const auto type = request.header(kTokenTypeHeader);
  if (!type ||
      (*type != "KEYPAIR_JWT" && *type != "OAUTH" && *type != "PROGRAMMATIC_ACCESS_TOKEN")) {
    return error_outcome(401, "ERR_INVALID_TOKEN_TYPE", "unknown or missing token type");
  }
  if (*type == "KEYPAIR_JWT" && !settings_.keypair_public_keys.empty()) {
    if (auto reason = verify_keypair_jwt(*token, settings_.keypair_public_keys, now_ms())) {
      return error_outcome(401, "ERR_INVALID_TOKEN", *reason);
    }
  }
  if (*type == "OAUTH" && settings_.oauth.require_issued_access_token &&
      !oauth_access_tokens_.contains(*token)) {
    return error_outcome(401, "ERR_INVALID_TOKEN",
                         "the access token was not issued by the identity provider");
  }
  if (auto refused = check_vumo_service_token(request)) return refused;
  const auto& accepted = settings_.accepted_base_tokens;
  if (!accepted.empty() && std::find(accepted.begin(), accepted.end(), *token) == accepted.end()) {
    return error_outcome(401, "ERR_INVALID_TOKEN", "the token is not accepted");
  }
  return std::nullopt;
}

// Accepts only tokens of the form header.claims.signature minted by this service: the signature is
// the unpadded Base64url HMAC-SHA256, under token_key_, of everything before the second dot.
// Revocation, expiry and the vumo service token are checked after it.
std::optional<Outcome> ServiceState::check_scoped_auth(const Request& request) const {
  const auto token = bearer_token(request);
  if (!token || token->empty()) {
    return error_outcome(401, "ERR_MISSING_TOKEN", "a bearer token is required");
  }
  // A missing header compares unequal too, so it is refused here.
  if (request.header(kTokenTypeHeader) != "OAUTH") {
    return error_outcome(401, "ERR_INVALID_TOKEN_TYPE", "scoped tokens are of the OAUTH type");
  }
  const size_t first = token->find('.');
  const size_t second = first == std::string::npos ? first : token->find('.', first + 1);
  if (second == std::string::npos) {
    return error_outcome(401, "ERR_INVALID_TOKEN", "the token was not issued by this service");
  }
  const std::string_view text = *token;
  // Any third dot becomes part of the compared signature, so such tokens never match.
  const std::string expected =
      codec::base64url_encode(codec::hmac_sha256(token_key_, text.substr(0, second)));
  if (!codec::equal_secrets(expected, text.substr(second + 1))) {
    return error_outcome(401, "ERR_INVALID_TOKEN", "the token was not issued by this service");
  }
  const auto claims = jwt_claims(text);
  const auto* exp = claims ? claims->if_contains("exp") : nullptr;
  const auto* jti = claims ? claims->if_contains("jti") : nullptr;
  if (exp == nullptr || jti == nullptr) {
    return error_outcome(401, "ERR_INVALID_TOKEN", "the token was not issued by this service");
  }
  // Every token whose jti is below revoked_below_ is refused at once.
  if (as_u64(*jti) < revoked_below_) {
    return error_outcome(401, "ERR_INVALID_TOKEN", "the token has been revoked");
  }
  // "exp" is in seconds and now_ms() in milliseconds: exp 100 stops working at 100000 ms.
  if (now_ms() >= exp->as_int64() * 1000) {
    return error_outcome(401, "ERR_TOKEN_EXPIRED", "the token has expired");
  }
  return check_vumo_service_token(request);
}

// Answers with the configured account host as plain text.
Outcome ServiceState::host_lookup(const Request& request) {
  if (auto refused = check_base_auth(request)) return *refused;
  return text_outcome(200, settings_.account_host);
}

// Exchanges a base token for a scoped token: parses the form body, checks the grant against the
// token type, requires a scope naming this account's host with an optional session role, and
// answers with the minted token as plain text.
Outcome ServiceState::scoped_token(const Request& request) {
  if (auto refused = check_base_auth(request)) return *refused;
  if (!media_type_is(request, "application/x-www-form-urlencoded")) {
    return unsupported_content_type("application/x-www-form-urlencoded");
  }
  std::map<std::string, std::string> form;
  std::string_view body = request.in.body;
  // Pairs are split at '&'; empty pairs such as in "a=1&&b=2" are skipped, and a name without '='
  // gets an empty value.
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto name = codec::percent_decode(pair.substr(0, eq), true);
    auto value = codec::percent_decode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return error_outcome(400, "invalid_request", "malformed form encoding");
    // A name given twice is refused, so lookups never have to pick between values.
    if (!form.emplace(std::move(*name), std::move(*value)).second) {
      return error_outcome(400, "invalid_request", "a form field is repeated");
    }
  }
  const auto field = [&](const char* name) -> std::optional<std::string> {
    const auto it = form.find(name);
    return it == form.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto grant = field("grant_type");
  const auto subject_type = field("subject_token_type");
  const std::string token_type = request.header(kTokenTypeHeader).value_or("");
  // The JWT bearer grant needs a key-pair JWT and no subject_token_type; token exchange needs the
  // subject type that matches an OAuth or programmatic token. Any other grant is refused.
  if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    if (token_type != "KEYPAIR_JWT" || subject_type) {
      return error_outcome(400, "invalid_grant", "the JWT bearer grant takes a key-pair JWT alone");
    }
  } else if (grant == "urn:ietf:params:oauth:grant-type:token-exchange") {
    // An absent subject_token_type compares unequal to `expected`, so it is refused too.
    const char* expected = token_type == "OAUTH" ? "urn:ietf:params:oauth:token-type:access_token"
                           : token_type == "PROGRAMMATIC_ACCESS_TOKEN" ? "programmatic_access_token"
                                                                       : nullptr;
    if (expected == nullptr || subject_type != expected) {
      return error_outcome(400, "invalid_grant",
                           "subject_token_type does not match the token's type");
    }
  } else {
    return error_outcome(400, "unsupported_grant_type", "unsupported grant_type");
  }
  const auto scope = field("scope");
  if (!scope) return error_outcome(400, "invalid_scope", "scope is required");
  const std::string_view scope_text = *scope;
  const size_t space = scope_text.find(' ');
  // The first word of the scope must equal the account host with its underscores rewritten as in
  // subdomain_of.
  if (scope_text.substr(0, space) != subdomain_of(settings_.account_host)) {
    return error_outcome(400, "invalid_scope", "the scope does not name this account's host");
  }
  std::string role;
  if (space != std::string_view::npos) {
    constexpr std::string_view kRolePrefix = "session:role:";
    // Everything after the first space is taken as the role part, later spaces included.
    const std::string_view rest = scope_text.substr(space + 1);
    // The role is percent-decoded with '+' kept literal: "session:role:R%20W" gives the role "R
    // W"; another prefix or an empty role is refused.
    auto decoded = rest.substr(0, kRolePrefix.size()) == kRolePrefix
                       ? codec::percent_decode(rest.substr(kRolePrefix.size()), false)
                       : std::nullopt;
    if (!decoded || decoded->empty()) {
      return error_outcome(400, "invalid_scope", "the scope's session role is malformed");
    }
    role = std::move(*decoded);
  }
  // The full scope text is passed on together with the decoded role.
  return text_outcome(200, make_scoped_token(*scope, role));
}

// Answers with the pipe's stage locations, personalised per scoped token, its encryption key
// information and, when configured, parameter overrides.
Outcome ServiceState::pipe_info(const Request& request) {
  if (auto refused = check_scoped_auth(request)) return *refused;
  if (!media_type_is(request, "application/json"))
    return unsupported_content_type("application/json");
  const auto body = parse_json(request.in.body);
  const auto* object = body ? body->if_object() : nullptr;
  const auto* generate = object ? object->if_contains("generate_new_token") : nullptr;
  const auto* version = object ? object->if_contains("encryption_version") : nullptr;
  // generate_new_token must be a boolean, but its value is not used here.
  if (generate == nullptr || !generate->is_bool() || version == nullptr || !version->is_string()) {
    return error_outcome(400, "ERR_INVALID_REQUEST",
                         "expected generate_new_token and encryption_version");
  }
  if (version->as_string() != kEncryptionVersion) {
    return error_outcome(400, "ERR_UNSUPPORTED_ENCRYPTION_VERSION",
                         "unsupported encryption_version");
  }
  // The service knows a client by the scoped token it issued: each token is
  // given stage paths of its own. A client that exchanges a new token gets
  // new paths at its next call here; what it stored under the earlier ones
  // stays registrable, since a fragment's file need only lie under the
  // configured location.
  const std::string client_step = "client-" + std::to_string(scoped_token_id(request));
  const PipeSettings& pipe = settings_.pipe;
  boost::json::object encryption{{"pipe_key", pipe.pipe_key_base64},
                                 {"pipe_key_id", pipe.pipe_key_id},
                                 {"diversifier", pipe.diversifier}};
  // Built by concatenation, because stage_location may return configured text that is not JSON and
  // must pass unchanged.
  std::string answer =
      "{\"rowset_stage_location\":" +
      stage_location(pipe.rowset_stage_location_json, pipe.stage_credentials_ttl_ms, client_step) +
      ",\"durable_stage_location\":" +
      stage_location(pipe.durable_stage_location_json, pipe.stage_credentials_ttl_ms, client_step) +
      ",\"encryption_info\":" + boost::json::serialize(encryption);
  // Only the settings that are set appear, so the overrides can be an empty object.
  if (pipe.send_parameter_overrides) {
    boost::json::object overrides;
    if (pipe.max_append_request_buffer_duration_ms) {
      overrides["max_append_request_buffer_duration_ms"] =
          *pipe.max_append_request_buffer_duration_ms;
    }
    if (pipe.binary_input_format) overrides["binary_input_format"] = *pipe.binary_input_format;
    answer += ",\"parameter_overrides\":" + boost::json::serialize(overrides);
  }
  answer += "}";
  Outcome o;
  o.headers.push_back({"Content-Type", "application/json"});
  o.body = std::move(answer);
  return o;
}

// Opens the channel named by the request key, creating a fresh one when it is absent or dropped,
// and answers with a new continuation token and the channel's status.
Outcome ServiceState::open_channel(const Request& request) {
  if (auto refused = check_scoped_auth(request)) return *refused;
  if (!media_type_is(request, "application/json"))
    return unsupported_content_type("application/json");
  const auto body = parse_json(request.in.body);
  const auto* object = body ? body->if_object() : nullptr;
  const auto* offset = object ? object->if_contains("offset_token") : nullptr;
  const auto* fail_flag = object ? object->if_contains("fail_on_uncommitted_rows") : nullptr;
  if (offset == nullptr || !(offset->is_null() || offset->is_string()) || fail_flag == nullptr ||
      !fail_flag->is_bool()) {
    return error_outcome(400, "ERR_INVALID_REQUEST",
                         "expected offset_token (text or null) and fail_on_uncommitted_rows");
  }
  auto it = channels_.find(request.key);
  Channel& channel =
      it == channels_.end() || it->second.snapshot.dropped ? new_channel(request.key) : it->second;
  // Uncommitted data either refuses the open with 409 or, when the client allows it, is discarded
  // by the reopen.
  if (channel.snapshot.uncommitted_data) {
    if (fail_flag->as_bool()) {
      return error_outcome(409, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA",
                           "the channel has uncommitted data");
    }
    channel.snapshot.uncommitted_data = false;
  }
  // open_count feeds the session names data_answer hands out.
  ++channel.snapshot.open_count;
  // A null offset_token keeps the last committed offset; a text one replaces it.
  if (offset->is_string()) {
    channel.snapshot.status.last_committed_offset_token = std::string(offset->as_string());
  }
  // Reopening invalidates the earlier session and continuation token, so calls made under the
  // previous open are refused as stale.
  channel.snapshot.session.reset();
  rotate_continuation_token(channel);
  return json_outcome(
      200, boost::json::object{{"next_continuation_token", channel.snapshot.continuation_token},
                               {"channel_status", channel_status_json(channel.snapshot)}});
}

// Marks the channel dropped instead of erasing it; every data and status call then treats it as
// absent until open_channel replaces it. No body or Content-Type is required.
Outcome ServiceState::drop_channel(const Request& request) {
  if (auto refused = check_scoped_auth(request)) return *refused;
  const auto it = channels_.find(request.key);
  if (it == channels_.end() || it->second.snapshot.dropped) {
    return error_outcome(404, kNotFoundCode, "the channel does not exist");
  }
  ChannelSnapshot& channel = it->second.snapshot;
  channel.dropped = true;
  channel.continuation_token.clear();
  channel.session.reset();
  return json_outcome(
      200, boost::json::object{{"last_committed_offset_token",
                                optional_json(channel.status.last_committed_offset_token)}});
}

// Looks up each listed name under the request's key; names that are unknown or dropped are left
// out of the answer, and a repeated name is reported once.
Outcome ServiceState::channel_status(const Request& request) {
  if (auto refused = check_scoped_auth(request)) return *refused;
  if (!media_type_is(request, "application/json"))
    return unsupported_content_type("application/json");
  const auto body = parse_json(request.in.body);
  const auto* object = body ? body->if_object() : nullptr;
  const auto* names = object ? object->if_contains("channel_names") : nullptr;
  if (names == nullptr || !names->is_array() ||
      std::any_of(names->as_array().begin(), names->as_array().end(),
                  [](const auto& n) { return !n.is_string(); })) {
    return error_outcome(400, "ERR_INVALID_REQUEST", "expected channel_names, a list of text");
  }
  // The limit counts names as given, duplicates included.
  if (names->as_array().size() > kMaxStatusNames) {
    return error_outcome(400, "ERR_GET_CHANNEL_STATUS_BATCH_TOO_MANY_CHANNELS",
                         "at most 100 channels per request");
  }
  boost::json::object statuses;
  for (const auto& name : names->as_array()) {
    ChannelKey key = request.key;
    key.channel = std::string(name.as_string());
    const auto it = channels_.find(key);
    if (it != channels_.end() && !it->second.snapshot.dropped) {
      statuses[key.channel] = channel_status_json(it->second.snapshot);
    }
  }
  return json_outcome(200, boost::json::object{{"channel_statuses", std::move(statuses)}});
}

// Finds the request's live channel; non-elastic calls must also present its current continuation
// token and, when session checks are on and the client sends a session, its current session.
std::variant<ServiceState::Channel*, Outcome> ServiceState::data_channel(const Request& request,
                                                                         bool elastic) {
  const auto it = channels_.find(request.key);
  if (it == channels_.end() || it->second.snapshot.dropped) {
    return error_outcome(404, kNotFoundCode, "the channel does not exist");
  }
  Channel& channel = it->second;
  if (elastic) return &channel;
  // An absent query value compares unequal to the stored token, so it is refused as stale.
  if (request.query_value("continuationToken") != channel.snapshot.continuation_token) {
    return error_outcome(
        400, "ERR_STALE_CONTINUATION_TOKEN",
        "the continuation token is not the channel's current one; reopen the channel");
  }
  const auto session = request.header(kSessionHeader);
  // Comparing with an unset stored session counts as a mismatch, so a client that sends a session
  // after a reopen is refused.
  if (settings_.check_session && session && session != channel.snapshot.session) {
    return error_outcome(400, "ERR_INVALID_SESSION",
                         "the session is not the channel's current one");
  }
  return &channel;
}

// An empty end offset, as in elastic rows, leaves the last committed offset as it was.
void ServiceState::accept_batch(Channel& channel, AcceptedBatch batch) {
  ChannelStatus& status = channel.snapshot.status;
  if (!batch.end_offset_token.empty()) status.last_committed_offset_token = batch.end_offset_token;
  channel.snapshot.batches.push_back(std::move(batch));
}

// Answers a successful data call. Non-elastic calls get a new continuation token and, when
// sessions are sent, a new session named "s<open_count>-<sequence>", for example "s2-3"; elastic
// calls get the current token and leave the session alone.
Outcome ServiceState::data_answer(Channel& channel, bool elastic) {
  if (!elastic) rotate_continuation_token(channel);
  Outcome o = json_outcome(
      200, boost::json::object{{"next_continuation_token", channel.snapshot.continuation_token}});
  if (elastic) return o;
  if (settings_.send_session) {
    channel.snapshot.session = "s" + std::to_string(channel.snapshot.open_count) + "-" +
                               std::to_string(++channel.session_sequence);
    o.headers.push_back({std::string(kSessionHeader), *channel.snapshot.session});
  } else {
    channel.snapshot.session.reset();
  }
  return o;
}

Outcome ServiceState::insert_rows(const Request& request) {
  if (auto refused = check_scoped_auth(request)) return *refused;
  const auto start = request.query_value("startOffsetToken");
  const auto end = request.query_value("endOffsetToken");
  const auto continuation = request.query_value("continuationToken");
  // Either all three offset and continuation values are given or none; none makes the call
  // elastic, which skips the token and session checks.
  const bool elastic = !start && !end && !continuation;
  if (!elastic && !(start && end && continuation)) {
    return error_outcome(400, "ERR_INVALID_REQUEST",
                         "startOffsetToken, endOffsetToken and continuationToken go together");
  }
  // The channel is checked before the Content-Type, so a missing channel answers 404 whatever the
  // body is.
  auto found = data_channel(request, elastic);
  if (auto* refused = std::get_if<Outcome>(&found)) return *refused;
  Channel& channel = *std::get<Channel*>(found);

  if (!media_type_is(request, "application/x-ndjson")) {
    return unsupported_content_type("application/x-ndjson");
  }
  // Rows decoded by read_ahead, outside the lock, are used when present; otherwise the payload is
  // decoded now.
  auto decoded =
      request.decoded_rows ? std::move(*request.decoded_rows) : decode_rows(request, keep_rows_);
  if (auto* refused = std::get_if<Outcome>(&decoded)) return std::move(*refused);
  auto& [rows, bad_rows, payload_bytes, kept] = std::get<DecodedRows>(decoded);
  std::move(kept.begin(), kept.end(), std::back_inserter(channel.snapshot.rows));
  ChannelStatus& status = channel.snapshot.status;
  status.rows_parsed += static_cast<int64_t>(rows);
  // Bad rows count as parsed but not inserted, and each batch with any records its error details;
  // an elastic batch has no end offset to record.
  status.rows_inserted += static_cast<int64_t>(rows - bad_rows);
  if (bad_rows > 0) {
    status.rows_error_count += static_cast<int64_t>(bad_rows);
    status.last_error_message = "a row is not a JSON object";
    status.last_error_offset_upper_bound = end;
    status.last_error_timestamp_ms = now_ms();
  }
  AcceptedBatch batch;
  batch.kind = AcceptedBatch::Kind::Rows;
  batch.request_sequence = request.sequence;
  batch.elastic = elastic;
  batch.start_offset_token = start.value_or("");
  batch.end_offset_token = end.value_or("");
  batch.row_count = rows;
  batch.payload_bytes = payload_bytes;
  accept_batch(channel, std::move(batch));
  return data_answer(channel, elastic);
}

// Registers a list of file fragments on a channel: validates every record, reads back every
// fragment stored in this service's GCS stages, and only then accepts each as a batch, so one
// refused fragment leaves the channel unchanged.
Outcome ServiceState::insert_file_fragments(const Request& request) {
  if (auto refused = check_scoped_auth(request)) return *refused;
  // Without a continuation token the call is elastic.
  const bool elastic = !request.query_value("continuationToken");
  auto found = data_channel(request, elastic);
  if (auto* refused = std::get_if<Outcome>(&found)) return *refused;
  Channel& channel = *std::get<Channel*>(found);
  if (!media_type_is(request, "application/json"))
    return unsupported_content_type("application/json");
  const auto body = parse_json(request.in.body);
  if (!body || !body->is_array() || body->as_array().empty()) {
    return error_outcome(400, "ERR_INVALID_REQUEST", "expected a non-empty list of file fragments");
  }
  // Every record is checked before any file is read.
  for (const auto& fragment : body->as_array()) {
    if (auto problem = check_fragment(fragment, settings_.pipe)) {
      return error_outcome(400, "ERR_INVALID_FILE_FRAGMENT", *problem);
    }
  }
  // Every fragment is read back before any is accepted: the read-ahead done
  // before the lock holds where it read the same file under the same key.
  const auto& fragments = body->as_array();
  // A read-ahead made under another pipe key is ignored entirely.
  FragmentsReadAhead* ahead = request.fragments_read ? &*request.fragments_read : nullptr;
  if (ahead != nullptr && ahead->pipe_key_base64 != settings_.pipe.pipe_key_base64) {
    ahead = nullptr;
  }
  std::vector<FragmentFile> files;
  std::vector<FragmentRead> reads;
  for (size_t i = 0; i < fragments.size(); ++i) {
    const auto& fragment = fragments[i].as_object();
    FragmentFile file = locate_file(fragment, settings_.pipe, *gcs_);
    // A fragment's read-ahead is used only when it exists at the same position and read the very
    // same stored object; otherwise the fragment is read again under the lock.
    reads.push_back(
        ahead != nullptr && i < ahead->files.size() && same_file(ahead->files[i], file)
            ? std::move(ahead->reads[i])
            : read_fragment(fragment, settings_.pipe.pipe_key_base64, file, keep_rows_));
    files.push_back(std::move(file));
    // The first refusal answers, before any fragment is accepted.
    if (reads.back().refusal) {
      return error_outcome(400, "ERR_INVALID_FILE_FRAGMENT", *reads.back().refusal);
    }
  }
  for (size_t i = 0; i < fragments.size(); ++i) {
    const auto& fragment = fragments[i].as_object();
    std::move(reads[i].rows.begin(), reads[i].rows.end(),
              std::back_inserter(channel.snapshot.rows));
    // The row count is as declared; for fragments in this service's stages read_fragment has
    // already checked it, while others are taken on trust.
    const uint64_t rows = as_u64(fragment.at("fragment_row_count"));
    const uint64_t file_length = as_u64(fragment.at("file_length_bytes"));
    AcceptedBatch batch;
    batch.kind = AcceptedBatch::Kind::FileFragment;
    batch.request_sequence = request.sequence;
    batch.elastic = elastic;
    batch.start_offset_token = std::string(fragment.at("fragment_start_offset_token").as_string());
    batch.end_offset_token = std::string(fragment.at("fragment_end_offset_token").as_string());
    batch.row_count = rows;
    // The batch records the whole file's length, not the fragment's.
    batch.payload_bytes = file_length;
    batch.fragment_json = boost::json::serialize(fragment);
    channel.snapshot.status.rows_parsed += static_cast<int64_t>(rows);
    channel.snapshot.status.rows_inserted += static_cast<int64_t>(rows);
    accept_batch(channel, std::move(batch));
    // A lean service keeps a file only until a fragment spanning it whole is in.
    if (lean_ && files[i] && *files[i] && as_u64(fragment.at("fragment_start_byte_offset")) == 0 &&
        as_u64(fragment.at("fragment_length_bytes")) == file_length) {
      const auto [bucket, name] =
          bucket_and_name(std::string(fragment.at("file_path").as_string()));
      gcs_->forget(bucket, name, files[i]->get());
    }
  }
  return data_answer(channel, elastic);
}

// Runs before handle takes the lock, so the expensive decoding and reading stays outside it;
// results go into `request` for the endpoints to reuse or recheck.
void ServiceState::read_ahead(Request& request) const {
  // Rows need no state beyond keep_rows_, so they are decoded outright.
  if (request.endpoint == Endpoint::InsertRows) {
    request.decoded_rows = decode_rows(request, keep_rows_);
    return;
  }
  if (request.endpoint != Endpoint::InsertFileFragments) return;
  // Fragments that pass the record checks under the current pipe settings are
  // read back from the files the store holds now; the endpoint checks under
  // the lock that the key and the files are still these.
  PipeSettings pipe;
  {
    // The pipe settings are copied under the lock; the reads below use the copy without holding
    // it.
    std::lock_guard lock(mutex_);
    pipe = settings_.pipe;
  }
  const auto body = parse_json(request.in.body);
  if (!body || !body->is_array()) return;
  for (const auto& fragment : body->as_array()) {
    // Any failing record skips the read-ahead altogether; the endpoint reports it under the lock.
    if (check_fragment(fragment, pipe)) return;
  }
  // Keeps the key the reads used, so the endpoint can discard them if the pipe key changed in
  // between.
  FragmentsReadAhead ahead{pipe.pipe_key_base64, {}, {}};
  for (const auto& value : body->as_array()) {
    const auto& fragment = value.as_object();
    ahead.files.push_back(locate_file(fragment, pipe, *gcs_));
    ahead.reads.push_back(
        read_fragment(fragment, pipe.pipe_key_base64, ahead.files.back(), keep_rows_));
    // `files` and `reads` may thus be shorter than the fragment list; the endpoint's index check
    // falls back to reading the rest.
    if (ahead.reads.back().refusal) break;  // the registration is refused at the first
  }
  request.fragments_read = std::move(ahead);
}

// Checks only that the body is an object holding a "logs" list; the logs themselves are not kept.
Outcome ServiceState::telemetry(const Request& request) {
  if (auto refused = check_base_auth(request)) return *refused;
  if (!media_type_is(request, "application/json"))
    return unsupported_content_type("application/json");
  const auto body = parse_json(request.in.body);
  const auto* object = body ? body->if_object() : nullptr;
  const auto* logs = object ? object->if_contains("logs") : nullptr;
  if (logs == nullptr || !logs->is_array()) {
    return error_outcome(400, "ERR_INVALID_REQUEST", "expected {\"logs\":[...]}");
  }
  return json_outcome(200, boost::json::object{{"data", "telemetry received"}, {"success", true}});
}

}  // namespace orrery::local_service
