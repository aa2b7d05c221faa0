// Beast body of a reply sent from an open file (FileReply): read with
// pread into one buffer of kFileChunkBytes, the next chunk only once the
// previous one is written, so a reply holds that buffer and no more however
// large the file or slow the client. Used by the sessions only.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "httpserver.h"
#include "httptypes.h"

namespace PrjHttpUtils {

struct FileChunkBody {
  struct value_type {
    std::shared_ptr<FileReply> file;
  };

  static std::uint64_t size(const value_type& v) { return v.file ? v.file->Size() : 0; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& v) : file_(v.file.get()) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    // The next piece; a file found shorter than its size at opening ends
    // the reply with an error (its length was announced).
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      const std::uint64_t size = file_ ? file_->Size() : 0;
      if (off_ >= size) return boost::none;
      if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kFileChunkBytes);
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size - off_, kFileChunkBytes));
      ssize_t n;
      do {
        n = pread(file_->Fd(), buf_.get(), want, static_cast<off_t>(off_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {
        ec = boost::beast::http::error::partial_message;
        return boost::none;
      }
      off_ += static_cast<std::uint64_t>(n);
      return {{const_buffers_type(buf_.get(), static_cast<size_t>(n)), off_ < size}};
    }

   private:
    const FileReply* file_;
    std::uint64_t off_ = 0;
    std::unique_ptr<char[]> buf_;
  };
};

}  // namespace PrjHttpUtils
