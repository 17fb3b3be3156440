#pragma once
// The registry stand-in: a small key/value file per root.
//   HKCU: $XDG_CONFIG_HOME/Varnel Storage/registry (written atomically, 0600)
//   HKLM: $XDG_CONFIG_DIRS (first)/Varnel Storage/registry (read only for the program)
// Key paths keep the Windows form ("Software\Varnel Storage") and, like value names, are
// compared without regard to ASCII case. Writers of one root serialise on a lock file, so
// processes do not lose each other's values. Any thread.
#include <string>

namespace varnel {

enum class RegRoot { CurrentUser, LocalMachine };

// The file that holds a root.
std::string RegistryFile(RegRoot root);

bool RegWriteString(RegRoot root, const std::string& key, const std::string& name,
                    const std::string& value);
bool RegReadString(RegRoot root, const std::string& key, const std::string& name,
                   std::string& value);
bool RegDeleteValue(RegRoot root, const std::string& key, const std::string& name);
// Deletes the key and every key below it.
bool RegDeleteKeyTree(RegRoot root, const std::string& key);
// Nothing to widen here; true when the key exists.
bool GrantEveryoneKeyAccess(RegRoot root, const std::string& key);

}  // namespace varnel
