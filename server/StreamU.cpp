#include "server/StreamU.h"

#include <vector>

#include "platform/Unicode.h"

namespace varnel {

bool TStreamWriter::Write(const void* buffer, int64_t count) {
  if (!inner_) return false;
  try {
    return inner_->Write(buffer, count) == count;
  } catch (...) {
    return false;
  }
}

bool TStreamWriter::WriteText(const std::string& s) {
  if (!unicode_) return Write(s.data(), static_cast<int64_t>(s.size()));
  std::u16string u = Utf8ToUtf16(s);
  return Write(u.data(), static_cast<int64_t>(u.size() * 2));
}

bool TStreamWriter::WriteAnsiText(const std::string& s) {
  return Write(s.data(), static_cast<int64_t>(s.size()));
}

bool TStreamWriter::WriteString(const std::string& s) {
  if (!unicode_) return WriteInteger(static_cast<int32_t>(s.size())) && WriteText(s);
  std::u16string u = Utf8ToUtf16(s);
  return WriteInteger(static_cast<int32_t>(u.size())) && Write(u.data(), static_cast<int64_t>(u.size() * 2));
}

bool TStreamWriter::WriteAnsiString(const std::string& s) {
  return WriteInteger(static_cast<int32_t>(s.size())) && WriteAnsiText(s);
}

bool TStreamWriter::CopyFrom(TStream& source) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    int64_t n = source.Read(buf.data(), static_cast<int64_t>(buf.size()));
    if (n < 0) return false;
    if (n == 0) return true;
    if (!Write(buf.data(), n)) return false;
  }
}

bool TStreamWriter::WriteStream(TStream& source) {
  if (source.Seek(0, SEEK_SET) < 0) return false;
  std::vector<char> all(static_cast<size_t>(std::max<int64_t>(0, source.Size())));
  int64_t n = source.Read(all.data(), static_cast<int64_t>(all.size()));
  return n == static_cast<int64_t>(all.size()) && Write(all.data(), n);
}

}  // namespace varnel
