#include "store/DatabaseUnit.h"

#include "platform/Hash.h"

namespace varnel {

std::string DatabaseMutexName(const std::string& fileName) {
  return "VarnelStorage.Mutex.DB" + std::to_string(HashStr(fileName, true));
}

TVLSimpleDatabase::TVLSimpleDatabase(const std::string& fileName)
    : fileName_(fileName), lock_(std::make_unique<TMutex>(DatabaseMutexName(fileName))) {}

TVLSimpleDatabase::~TVLSimpleDatabase() = default;

bool TVLSimpleDatabase::Lock() { return lock_->Wait(kInfinite); }

void TVLSimpleDatabase::Unlock() { lock_->Release(); }

}  // namespace varnel
