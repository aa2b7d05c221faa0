// Beast body of a request read into a std::string that grows with the bytes
// that arrive, never past the declared length: a head declaring a large
// body holds no memory for it until its bytes come. Used by the sessions
// only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace PrjHttpUtils {

struct ArrivingStringBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      if (length && *length > body_.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      declared_ = length ? static_cast<size_t>(*length) : 0;
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const size_t extra = boost::asio::buffer_size(buffers);
      const size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      // Doubling, but not past the declared length.
      if (size + extra > body_.capacity()) {
        size_t want = std::max(size + extra, 2 * body_.capacity());
        if (declared_ >= size + extra) want = std::min(want, declared_);
        body_.reserve(want);
      }
      body_.resize(size + extra);
      return boost::asio::buffer_copy(boost::asio::buffer(body_.data() + size, extra), buffers);
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    size_t declared_ = 0;
  };
};

}  // namespace PrjHttpUtils
