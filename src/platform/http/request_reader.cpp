// Request reading: Beast's parser with the checks it leaves to its user.
#include "platform/http/request_reader.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <limits>
#include <string_view>

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// What one read may add to the buffer beyond a whole head.
constexpr std::size_t kReadSize = 64u << 10;

// Once the parser has asked for more, it is given the buffer again only
// when it holds at least this much: Beast asserts that the last chunk and
// what follows are 5 bytes or more when it comes back to them, which a
// body that begins with its last chunk ("0\r\n" and a trailer arriving
// byte by byte) breaks in builds with assertions. Nothing that asked for
// more can end within fewer bytes (the shortest end of a chunked body is
// "0\r\n\r\n"), so this only waits for bytes that must come anyway.
constexpr std::size_t kLeastRetry = 5;

// Beast's header container keeps each field's name and value lengths in 16
// bits, two bytes of separators included, and throws std::length_error
// beyond that; such a field is refused before it gets there.
constexpr std::size_t kFieldMax = std::numeric_limits<std::uint16_t>::max() - 2;

// The transfer codings registered for HTTP/1.1; only chunked is decoded
// here, the others are refused as misframed rather than as unknown.
constexpr std::string_view kKnownCodings[] = {"chunked", "compress", "deflate", "gzip",
                                               "identity", "x-compress", "x-gzip"};

class ReadErrorCategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http.read"; }
  std::string message(int value) const override {
    switch (static_cast<ReadError>(value)) {
      case ReadError::kFieldTooLarge: return "header field too large";
      case ReadError::kSectionTooLarge: return "chunk line or trailer too large";
      case ReadError::kFraming: return "bad transfer encoding";
      case ReadError::kUnknownCoding: return "unknown transfer coding";
      case ReadError::kBadTarget: return "bad request target";
    }
    return "http read error";
  }
};

std::string_view Trim(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

bool KnownCoding(std::string_view coding) {
  coding = Trim(coding.substr(0, coding.find(';')));  // parameters do not name it
  for (const auto known : kKnownCodings) {
    if (beast::iequals(coding, known)) return true;
  }
  return false;
}

// Fills path and query from the request target; false when it is not a
// target this server understands. Only the path must be well formed: the
// query is passed on as sent, for the handler to read as it sees fit.
bool SplitTarget(Request& req) {
  std::string_view target = req.target;
  std::string_view query;
  if (const auto mark = target.find('?'); mark != std::string_view::npos) {
    query = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  req.query = std::string(query);
  if (auto origin = boost::urls::parse_origin_form(target)) {
    req.path = origin->path();
    return true;
  }
  if (auto absolute = boost::urls::parse_absolute_uri(target)) {
    req.path = absolute->path();
    if (req.path.empty()) req.path.push_back('/');
    return true;
  }
  return false;
}

}  // namespace

const boost::system::error_category& ReadErrorCategory() {
  static const ReadErrorCategoryImpl kCategory;
  return kCategory;
}

error_code make_error_code(ReadError e) { return {static_cast<int>(e), ReadErrorCategory()}; }

unsigned RefusalStatus(const error_code& ec) {
  static const struct {
    error_code error;
    unsigned status;
  } kRefusals[] = {
      {bhttp::error::header_limit, 431},
      {ReadError::kFieldTooLarge, 431},
      {ReadError::kSectionTooLarge, 431},
      {bhttp::error::body_limit, 413},
      {ReadError::kUnknownCoding, 501},
  };
  for (const auto& refusal : kRefusals) {
    if (ec == refusal.error) return refusal.status;
  }
  return 400;
}

//---------------------------------------------------------------------------

void detail::RequestParser::on_field_impl(bhttp::field name, beast::string_view name_string,
                                          beast::string_view value, error_code& ec) {
  if (name_string.size() > kFieldMax || value.size() > kFieldMax) {
    ec = ReadError::kFieldTooLarge;
    return;
  }
  // Trailer fields are dropped: nothing here reads them, and a handler
  // must not take one for a header field.
  if (is_header_done()) return;
  if (name == bhttp::field::transfer_encoding) {
    if (has_transfer_encoding_) transfer_encoding_ += ",";
    transfer_encoding_.append(value.data(), value.size());
    has_transfer_encoding_ = true;
  }
  get().insert(name, name_string, value);
}

// Beast takes a request whose Transfer-Encoding does not end in chunked as
// one without a body, and the body then as the next request; a body length
// is only certain with chunked alone, never beside Content-Length.
error_code detail::RequestParser::CheckFraming() const {
  if (!has_transfer_encoding_) return {};
  if (content_length()) return ReadError::kFraming;
  std::string_view codings = transfer_encoding_;
  if (beast::iequals(Trim(codings), "chunked")) return {};
  while (!codings.empty()) {
    const auto comma = codings.find(',');
    const std::string_view coding = Trim(codings.substr(0, comma));
    if (!coding.empty() && !KnownCoding(coding)) return ReadError::kUnknownCoding;
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
  }
  return ReadError::kFraming;
}

//---------------------------------------------------------------------------

RequestReader::RequestReader(const Limits& limits) : limits_(limits) {}

std::size_t RequestReader::BufferLimit() const { return limits_.header + kReadSize; }

void RequestReader::Start() {
  if (!reading_) reading_ = std::make_unique<Reading>();
  auto& parser = reading_->parser;
  parser.emplace();
  // The head is reported before any of the body is taken, so that a
  // request refused on its head has none of its body read.
  parser->eager(false);
  parser->header_limit(static_cast<std::uint32_t>(limits_.header));
  parser->body_limit(limits_.body);
  reading_->request = Request{};
  error_ = {};
  body_bytes_ = 0;
  head_reported_ = false;
  wants_more_ = false;
  keep_alive_ = false;
  expects_continue_ = false;
}

RequestReader::Step RequestReader::Parse(beast::flat_buffer& buffer) {
  detail::RequestParser* const parser = Parser();
  for (;;) {
    if (parser->is_header_done() && !head_reported_) return HeadArrived();
    if (parser->is_done()) return Step::kDone;
    if (buffer.size() == 0 || (wants_more_ && buffer.size() < kLeastRetry)) return Step::kMore;
    error_code ec;
    const std::size_t used = parser->put(buffer.data(), ec);
    buffer.consume(used);
    if (head_reported_) body_bytes_ += used;
    wants_more_ = ec == bhttp::error::need_more;
    if (wants_more_) {
      // Only a head, a chunk line or a trailer section waits in the buffer
      // for its end; the head's own limit is the parser's.
      if (buffer.size() >= BufferLimit()) return Fail(ReadError::kSectionTooLarge);
      return Step::kMore;
    }
    if (ec) return Fail(ec);
  }
}

RequestReader::Step RequestReader::HeadArrived() {
  detail::RequestParser* const parser = Parser();
  Request& request = reading_->request;
  head_reported_ = true;
  auto& header = parser->get();
  request.method = header.method();
  request.method_text = std::string(header.method_string());
  request.target = std::string(header.target());
  if (!SplitTarget(request)) return Fail(ReadError::kBadTarget);
  if (const error_code ec = parser->CheckFraming()) return Fail(ec);
  keep_alive_ = parser->keep_alive();
  expects_continue_ = !parser->is_done() && beast::iequals(header[bhttp::field::expect], "100-continue");
  request.headers = std::move(static_cast<bhttp::fields&>(header));
  parser->eager(true);
  return Step::kHead;
}

std::optional<std::uint64_t> RequestReader::ContentLength() const {
  const detail::RequestParser* const parser = Parser();
  if (!parser || parser->chunked()) return std::nullopt;
  const auto length = parser->content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::optional<std::uint64_t>(0);
}

RequestReader::Step RequestReader::DropBody(std::size_t most) {
  if (const auto length = ContentLength(); length && *length > most) return Fail(bhttp::error::body_limit);
  Parser()->get().body().drop = true;
  // For chunks, the parser counts down from here.
  Parser()->body_limit(most);
  return Step::kHead;
}

void RequestReader::ReadBodyInto(std::string buffer) {
  buffer.clear();
  Parser()->get().body().text = std::move(buffer);
}

std::size_t RequestReader::BodyHeld() const { return Parser() ? Parser()->get().body().text.size() : 0; }

bool RequestReader::Dropping() const { return Parser() && Parser()->get().body().drop; }

Request RequestReader::Take() {
  if (!reading_) return {};
  if (reading_->parser) reading_->request.body = std::move(reading_->parser->get().body().text);
  reading_->parser.reset();
  return std::move(reading_->request);
}

RequestReader::Step RequestReader::Fail(error_code ec) {
  error_ = ec;
  return Step::kFailed;
}

}  // namespace platform::http
