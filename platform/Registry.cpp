#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <vector>

#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"

namespace varnel {

namespace {

// One key: its name as written and its values (name as written -> value), looked up by the
// lower-cased forms.
struct Key {
  std::string name;
  // Maps the lower-cased value name to the pair (name as written, value).
  std::map<std::string, std::pair<std::string, std::string>> values;
};
using Hive = std::map<std::string, Key>;

// Load splits at the first '=' and treats a bracketed line as a header, so only names need '=' and
// '[' escaped. For example, the name "a=b" is written as "a\eb". Newlines are escaped in both
// names and values so each entry stays on one line.
std::string Escape(const std::string& s, bool isName) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '=': r += isName ? "\\e" : "="; break;
      case '[': r += isName ? "\\b" : "["; break;
      default: r += c;
    }
  }
  return r;
}

std::string Unescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      // An unknown escape yields the character itself, so "\\" gives one backslash. A lone
      // trailing backslash is kept.
      r += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 'e' ? '=' : n == 'b' ? '[' : n;
    } else {
      r += s[i];
    }
  }
  return r;
}

// Key names keep backslashes as separators; a trailing one is dropped.
std::string NormKey(const std::string& key) {
  std::string k;
  // Key names go into "[...]" lines without escaping, so characters that would break a header
  // become '_'.
  for (char c : key) k += (c == '\n' || c == '\r' || c == ']') ? '_' : c;
  while (!k.empty() && k.back() == '\\') k.pop_back();
  return k;
}

Hive Load(const std::string& file) {
  Hive hive;
  std::string text;
  // A missing or unreadable file gives an empty hive. Reads then find nothing, and Modify starts
  // from scratch.
  if (!ReadWholeFile(file, text)) return hive;
  std::istringstream in(text);
  std::string line;
  Key* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      // Key paths are written as they are: backslashes separate their parts.
      std::string name = line.substr(1, line.size() - 2);
      Key& k = hive[AsciiLower(name)];
      k.name = name;
      cur = &k;
    } else if (cur) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string n = Unescape(line.substr(0, eq));
      cur->values[AsciiLower(n)] = {n, Unescape(line.substr(eq + 1))};
    }
  }
  return hive;
}

bool Save(const std::string& file, const Hive& hive) {
  std::string out;
  for (const auto& [lk, k] : hive) {
    out += "[" + k.name + "]\n";
    for (const auto& [ln, v] : k.values) out += Escape(v.first, true) + "=" + Escape(v.second, false) + "\n";
  }
  return WriteFileAtomic(file, out, 0600);
}

// Serialises read-modify-write cycles of one root across threads and processes.
class WriteLock {
 public:
  explicit WriteLock(const std::string& file) {
    // The lock is held on a separate file, not the registry file. O_NOFOLLOW refuses a link at
    // that name. Closing the descriptor in the destructor releases the lock.
    fd_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The flock result is not checked, so ok() only reports whether the open succeeded.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string RootFolder(RegRoot root) {
  std::string base = root == RegRoot::CurrentUser ? GetConfigHome() : GetSystemConfigFolder();
  if (base.empty()) return {};
  return base + "Varnel Storage/";
}

// When fn returns false, nothing is saved and the call returns false. For example, deleting a
// value that is missing writes nothing.
template <typename Fn>
bool Modify(RegRoot root, Fn fn) {
  // The machine-wide root belongs to the installer; the program only reads it.
  if (root == RegRoot::LocalMachine) return false;
  std::string folder = RootFolder(root);
  if (folder.empty() || !ForceFolder(folder, true, true)) return false;
  std::string file = RegistryFile(root);
  WriteLock lock(file);
  if (!lock.ok()) return false;
  // The file is loaded only after the lock is held, so the edit starts from what the last writer
  // saved.
  Hive hive = Load(file);
  if (!fn(hive)) return false;
  return Save(file, hive);
}

}  // namespace

std::string RegistryFile(RegRoot root) {
  std::string folder = RootFolder(root);
  return folder.empty() ? std::string() : folder + "registry";
}

bool RegWriteString(RegRoot root, const std::string& key, const std::string& name,
                    const std::string& value) {
  return Modify(root, [&](Hive& hive) {
    std::string k = NormKey(key);
    Key& entry = hive[AsciiLower(k)];
    // An existing key keeps its first spelling, but the value name's spelling is replaced on every
    // write.
    if (entry.name.empty()) entry.name = k;
    entry.values[AsciiLower(name)] = {name, value};
    return true;
  });
}

bool RegReadString(RegRoot root, const std::string& key, const std::string& name,
                   std::string& value) {
  // Cleared first, so a false result leaves value empty.
  value.clear();
  Hive hive = Load(RegistryFile(root));
  auto k = hive.find(AsciiLower(NormKey(key)));
  if (k == hive.end()) return false;
  auto v = k->second.values.find(AsciiLower(name));
  if (v == k->second.values.end()) return false;
  value = v->second.second;
  return true;
}

bool RegDeleteValue(RegRoot root, const std::string& key, const std::string& name) {
  return Modify(root, [&](Hive& hive) {
    auto k = hive.find(AsciiLower(NormKey(key)));
    return k != hive.end() && k->second.values.erase(AsciiLower(name)) > 0;
  });
}

bool RegDeleteKeyTree(RegRoot root, const std::string& key) {
  return Modify(root, [&](Hive& hive) {
    std::string k = AsciiLower(NormKey(key));
    bool found = false;
    for (auto it = hive.begin(); it != hive.end();) {
      // The backslash in the prefix test makes deleting "a\b" also remove "a\b\c" but leave
      // "a\bc".
      if (it->first == k || it->first.rfind(k + "\\", 0) == 0) {
        it = hive.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    return found;
  });
}

bool GrantEveryoneKeyAccess(RegRoot root, const std::string& key) {
  // Only checks whether the key exists; nothing is written.
  Hive hive = Load(RegistryFile(root));
  return hive.count(AsciiLower(NormKey(key))) > 0;
}

}  // namespace varnel
