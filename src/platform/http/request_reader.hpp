// Reading requests from a connection's bytes, without any I/O: the head
// under its size limits and the framing rules, then the body; a request that
// cannot be read whole gets the status to refuse it with. The connection
// feeds it what its socket gives; the fuzz target feeds it anything.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/http/server.hpp"

namespace platform::http {

// Why a request was refused, where the parser's own errors do not say it.
enum class ReadError {
  kFieldTooLarge = 1,  // one header or trailer field larger than a header can hold
  kSectionTooLarge,    // a chunk line or the trailer section larger than the read buffer
  kFraming,            // Transfer-Encoding other than "chunked", or beside Content-Length
  kUnknownCoding,      // a transfer coding this server does not know
  kBadTarget,          // a request target that is neither a path nor an absolute URL
};
const boost::system::error_category& ReadErrorCategory();
boost::system::error_code make_error_code(ReadError e);

// The status a request is refused with when reading it failed with this
// error: 431, 413, 501 or, for anything else, 400.
unsigned RefusalStatus(const boost::system::error_code& ec);

namespace detail {

// A request body as text, or dropped as it arrives: for a request whose
// handler takes no body, so that such a body never takes memory. Set
// `drop` once the head is read, before the first body byte is parsed.
struct BodyOrDrop {
  struct value_type {
    std::string text;
    bool drop = false;
  };

  class reader {
   public:
    template <bool IsRequest, class Fields>
    reader(boost::beast::http::header<IsRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (body_.drop || !length) return;
      if (*length > body_.text.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      body_.text.reserve(static_cast<std::size_t>(*length));
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      const std::size_t size = boost::beast::buffer_bytes(buffers);
      if (body_.drop) return size;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.text.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      return size;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Beast's request parser with the checks that need the fields one by one:
// a field too large for the header container (which would throw), the
// transfer codings, and trailers, which are dropped.
class RequestParser final : public boost::beast::http::request_parser<BodyOrDrop> {
 public:
  boost::system::error_code CheckFraming() const;

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  std::string transfer_encoding_;
  bool has_transfer_encoding_ = false;
};

}  // namespace detail

class RequestReader {
 public:
  enum class Step {
    kMore,    // the buffer is used up: read more
    kHead,    // the head is complete (once per request); the request holds it
    kDone,    // the request is complete
    kFailed,  // refused: see Error()
  };

  explicit RequestReader(const Limits& limits);

  // Begins the next request; bytes left in the buffer belong to it.
  void Start();
  // Parses what the buffer holds, consuming it, up to the next step.
  Step Parse(boost::beast::flat_buffer& buffer);

  // The request, filled from the head at kHead: everything but the body.
  const Request& Current() const { return reading_->request; }
  Request& Current() { return reading_->request; }
  // The request with its body (as far as it came, when it broke off);
  // the reader needs Start before the next one.
  Request Take();
  boost::system::error_code Error() const { return error_; }

  bool Begun() const { return Parser() && Parser()->got_some(); }
  bool HeadDone() const { return Parser() && Parser()->is_header_done(); }
  // Body bytes taken so far (chunked framing included).
  std::uint64_t BodyBytes() const { return body_bytes_; }
  // After kHead: the body's Content-Length; none when it is chunked.
  std::optional<std::uint64_t> ContentLength() const;
  // After kHead: the body is read and dropped, up to most bytes; a body
  // declared larger fails at once (kFailed, as a body over the limit).
  Step DropBody(std::size_t most);
  // After kHead, for a body that is kept: the body is read into this
  // buffer (emptied first), whose capacity may spare an allocation.
  void ReadBodyInto(std::string buffer);
  // Body bytes kept so far (none when dropped).
  std::size_t BodyHeld() const;
  bool Dropping() const;
  bool KeepAlive() const { return keep_alive_; }
  bool ExpectsContinue() const { return expects_continue_; }
  // How many unparsed bytes the buffer may hold: a whole head, or a chunk
  // line or trailer section of up to the same size.
  std::size_t BufferLimit() const;
  // Between requests (after Take): lets go of the memory kept for reading
  // the next one, which Start then takes anew. For a connection that will
  // not read for a while (its reply waits).
  void Release() { reading_.reset(); }

 private:
  // The request being read and its parser, about 700 bytes: on the heap,
  // kept from one request to the next on a connection, unless released.
  struct Reading {
    std::optional<detail::RequestParser> parser;
    Request request;
  };

  Step Fail(boost::system::error_code ec);
  Step HeadArrived();
  detail::RequestParser* Parser() const { return reading_ && reading_->parser ? &*reading_->parser : nullptr; }

  const Limits& limits_;
  std::unique_ptr<Reading> reading_;
  boost::system::error_code error_;
  std::uint64_t body_bytes_ = 0;
  bool head_reported_ = false;
  bool wants_more_ = false;  // the last put asked for more bytes
  bool keep_alive_ = false;
  bool expects_continue_ = false;
};

}  // namespace platform::http

template <>
struct boost::system::is_error_code_enum<platform::http::ReadError> : std::true_type {};
