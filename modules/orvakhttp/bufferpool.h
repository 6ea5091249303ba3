// A process-wide pool of byte buffers for handlers that render a whole
// response before sending it (templates, directory listings).
#pragma once

#include <memory>
#include <string>

namespace orvak::modules::orvakhttp {

// A taken buffer is empty and goes back when its handle ends.
class BufferPool {
 public:
  class Handle {
   public:
    explicit Handle(std::unique_ptr<std::string> b) : buf_(std::move(b)) {}
    Handle(Handle&&) = default;
    ~Handle();
    std::string& operator*() const { return *buf_; }
    std::string* get() const { return buf_.get(); }

   private:
    std::unique_ptr<std::string> buf_;
  };
  static Handle Get();
};

}  // namespace orvak::modules::orvakhttp
