// Bytes of TypeBinary and TypeExt nodes, and their files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil.h"
#include "jexvalue.h"

namespace jexsvalue {

// The first stored byte of a TypeExt node is its type code and the payload follows it, so 0 may
// mean a code of zero, an empty node or another type.
uint8_t JexValue::BinExtType() const {
  if (DataType_ != TypeExt || p_.bin.size() == 0) return 0;
  return static_cast<uint8_t>(p_.bin.view()[0]);
}

int64_t JexValue::BinLen() const {
  if (DataType_ == TypeBinary) return static_cast<int64_t>(p_.bin.size());
  // The type code is not counted: 5 stored bytes give a length of 4.
  if (DataType_ == TypeExt && p_.bin.size() > 0) return static_cast<int64_t>(p_.bin.size() - 1);
  return 0;
}

void JexValue::SetExtType(uint8_t code) {
  if (DataType_ != TypeExt) return;
  if (p_.bin.size() == 0) {
    const char c = static_cast<char>(code);
    p_.bin.Set(std::string_view(&c, 1));
  } else {
    p_.bin.SetFirst(code);
  }
}

std::string_view JexValue::Binary() const {
  if (DataType_ == TypeBinary) return p_.bin.view();
  if (DataType_ == TypeExt && p_.bin.size() > 0) return p_.bin.view().substr(1);
  return {};
}

void JexValue::SetBinary(std::string_view b, bool copy) {
  if (DataType_ == TypeExt) {
    if (p_.bin.size() > 0) {
      // Replacing from offset 1 keeps the type code in front. The copy flag plays no part on this
      // path.
      p_.bin.Replace(1, b);
      return;
    }
    // Without a type code there is nothing to keep, so the node turns into TypeBinary and goes on
    // to the store below.
    Reset(TypeBinary);
  }
  if (DataType_ != TypeBinary) return;
  if (copy)
    p_.bin.Set(b);
  else
    p_.bin.SetView(b);
}

utils::Error JexValue::SaveBinaryToFile(const std::string& path) const {
  if (DataType_ != TypeBinary && DataType_ != TypeExt) return {};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return utils::SysError("open", path, errno);
  utils::Error err;
  if (!utils::WriteAllFd(fd, Binary())) err = utils::SysError("write", path, errno);
  // The descriptor is closed even after a failed write, but a close error is reported only when no
  // write error came first.
  if (::close(fd) != 0 && !err) err = utils::SysError("close", path, errno);
  return err;
}

utils::Error JexValue::SetBinaryFromFile(const std::string& path) {
  if (DataType_ != TypeBinary && DataType_ != TypeExt) return {};
  auto [data, err] = utils::ReadFile(path);
  if (err) return err;
  // The file's bytes are a temporary of this call, so the node keeps a copy.
  SetBinary(data, true);
  return {};
}

}  // namespace jexsvalue
