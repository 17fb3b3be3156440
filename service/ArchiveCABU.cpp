/*
 * Implements the archive layer's CAB reader with libmspack: one decompressor per object, one
 * opened cabinet, listing by walking the cabinet's file chain and extracting by name. TArchive
 * opens the reader before it lists or extracts, so the cabinet pointer is set by then.
 */
#include "service/ArchiveCABU.h"

#include <mspack.h>

namespace varnel {

namespace {

class TCABArchive : public TArchiveFrame {
 public:
  // A null decompressor is not reported here; Open reports it.
  TCABArchive() : cabd_(mspack_create_cab_decompressor(nullptr)) {}
  ~TCABArchive() override {
    // The cabinet is closed through the decompressor that opened it, so this must come before the
    // decompressor is destroyed.
    if (cabd_ && cab_) cabd_->close(cabd_, cab_);
    if (cabd_) mspack_destroy_cab_decompressor(cabd_);
  }

  bool Open(const std::string& file, std::string& error) override {
    if (!cabd_) {
      error = "Create Instance of archive error!";
      return false;
    }
    cab_ = cabd_->open(cabd_, const_cast<char*>(file.c_str()));
    if (!cab_) {
      error = "Cannot initialize archive \"" + file + "\"!";
      return false;
    }
    return true;
  }

  bool List(std::vector<TArchiveEntry>& entries, std::string&) override {
    entries.clear();
    // Entries keep the cabinet's order; a null file name becomes an empty name, which
    // IsPlainFileName later refuses.
    for (mscabd_file* f = cab_->files; f; f = f->next)
      entries.push_back({f->filename ? f->filename : "", f->length});
    return true;
  }

  bool Extract(const std::string& name, const std::string& target, std::string& error) override {
    for (mscabd_file* f = cab_->files; f; f = f->next) {
      // The first entry with a matching name wins; entries without a name are never extracted.
      if (!f->filename || name != f->filename) continue;
      if (cabd_->extract(cabd_, f, const_cast<char*>(target.c_str())) != MSPACK_ERR_OK) {
        error = "cannot extract \"" + name + "\" (libmspack error " +
                std::to_string(cabd_->last_error(cabd_)) + ")";
        return false;
      }
      return true;
    }
    error = "no file \"" + name + "\" in the archive";
    return false;
  }

 private:
  // Created in the constructor and destroyed in the destructor.
  mscab_decompressor* cabd_ = nullptr;
  // Set by a successful Open; null until then.
  mscabd_cabinet* cab_ = nullptr;
};

}  // namespace

std::unique_ptr<TArchiveFrame> NewCABArchive() {
  return std::make_unique<TCABArchive>();
}

}  // namespace varnel
