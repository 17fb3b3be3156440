/*
 * Memory stream that keeps its bytes in a string. The position may go past the end: reads there
 * return 0, and writes there grow the buffer, filling the gap with zero bytes.
 */
#include "platform/StreamBase.h"

#include <algorithm>
#include <cstring>

namespace varnel {

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count < 0) return -1;
  // For example, with size 10, position 8 and count 5, two bytes are copied.
  int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, Size() - pos_));
  if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count < 0) return -1;
  // For example, writing 3 bytes at position 12 of a 10-byte stream gives size 15, with bytes 10
  // and 11 set to zero.
  if (pos_ + count > Size()) data_.resize(static_cast<size_t>(pos_ + count));
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, int whence) {
  // Any whence other than SEEK_SET or SEEK_CUR counts from the end.
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : Size();
  if (base + offset < 0) return -1;
  pos_ = base + offset;
  return pos_;
}

bool TMemoryStream::SetSize(int64_t size) {
  if (size < 0) return false;
  data_.resize(static_cast<size_t>(size));
  // The position is clamped so it never exceeds the new size.
  pos_ = std::min(pos_, size);
  return true;
}

}  // namespace varnel
