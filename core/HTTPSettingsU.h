#pragma once
// THTTPSettings: the connection options of one blocking HTTP request. A plain value.
#include <cstdint>
#include <string>

namespace varnel {

struct THTTPSettings {
  std::string UserName;
  std::string Password;
  bool Resume = false;
  std::string ProxyHost;  // empty: the system's settings (the environment's proxy variables)
  std::string ProxyPort;  // decimal text, appended to the host after ':' when not empty
  std::string ProxyUser;
  std::string ProxyPassword;
  bool AcceptAnyStatus = false;
  int32_t BlockSize = 0;  // values outside 1..65536 mean 65536
  bool NoCookies = false;
  std::string CAFile;  // added to the system's CA store when not empty

  void Clear() { *this = THTTPSettings{}; }
  void Assign(const THTTPSettings* other) { *this = other ? *other : THTTPSettings{}; }
  int32_t EffectiveBlockSize() const {
    return BlockSize >= 1 && BlockSize <= 65536 ? BlockSize : 65536;
  }
};

}  // namespace varnel
