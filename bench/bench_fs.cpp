// FSGetFolderContent over one folder of 100,000 files and over a tree of 100,000 files in
// 1,000 folders, against a plain readdir + statx loop in the same run (best of 3 warm runs).
// Last line: ratio=ours/baseline.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/FSScanUnit.h"

using namespace varnel;
using Clock = std::chrono::steady_clock;

namespace {

// Creates the folder and any missing parents, then writes count one-byte files named file0.txt,
// file1.txt and so on into it.
void MakeFiles(const std::string& folder, int count) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    int fd = ::open((folder + "/file" + std::to_string(i) + ".txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ::write(fd, "x", 1);
    ::close(fd);
  }
}

// Counts every entry except those whose name starts with a dot, with one statx per entry as the
// cost being compared. For the tree the count includes the 1,000 folders as well as the files, so
// 101,000.
size_t Baseline(const std::string& folder, bool recurse) {
  size_t n = 0;
  DIR* d = ::opendir(folder.c_str());
  std::vector<std::string> sub;
  while (dirent* e = ::readdir(d)) {
    // This drops "." and ".." and would also drop any hidden entry.
    if (e->d_name[0] == '.') continue;
    // statx is relative to the open directory's descriptor, so no full path is built, and symbolic
    // links are not followed.
    struct statx stx {};
    ::statx(::dirfd(d), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx);
    ++n;
    if (recurse && S_ISDIR(stx.stx_mode)) sub.push_back(folder + "/" + e->d_name);
  }
  ::closedir(d);
  // Subfolders are walked only after closedir, so at most one directory stream is open at a time.
  for (const auto& s : sub) n += Baseline(s, true);
  return n;
}

size_t Ours(const std::string& folder, bool recurse) {
  std::vector<TFSItemInfo> items;
  std::string err;
  FSGetFolderContent(folder, items, err, false, false);
  // Folders are counted along with files, matching Baseline, so the counts compared in main agree.
  size_t n = items.size();
  if (recurse)
    for (const auto& i : items)
      if (i.IsFolder) n += Ours(folder + "/" + i.Name, true);
  return n;
}

template <typename Fn>
double Best(Fn fn) {
  // Keeps the fastest of three runs, so one slow outlier does not count.
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("varnel-bench-fs-" + std::to_string(::getpid()));
  std::string flat = (dir / "flat").string(), tree = (dir / "tree").string();
  MakeFiles(flat, 100000);
  for (int f = 0; f < 1000; ++f) MakeFiles(tree + "/folder" + std::to_string(f), 100);
  // These untimed first passes check that both ways see the same entries and warm the cache, so
  // the timed runs are warm.
  size_t a = Ours(flat, false), b = Baseline(flat, false);
  size_t c = Ours(tree, true), d = Baseline(tree, true);
  if (a != b || c != d) std::fprintf(stderr, "count mismatch %zu %zu %zu %zu\n", a, b, c, d);
  double oursFlat = Best([&] { Ours(flat, false); }), baseFlat = Best([&] { Baseline(flat, false); });
  double oursTree = Best([&] { Ours(tree, true); }), baseTree = Best([&] { Baseline(tree, true); });
  fs::remove_all(dir);
  std::printf("flat 100,000 files: ours %.3f s, readdir+statx %.3f s, ratio %.2f\n", oursFlat, baseFlat, oursFlat / baseFlat);
  std::printf("tree 1,000 x 100:   ours %.3f s, readdir+statx %.3f s, ratio %.2f\n", oursTree, baseTree, oursTree / baseTree);
  std::printf("goal: within 1.2\n");
  // Times are summed before dividing, so the longer case weighs more. For example, ours 0.6 + 0.4
  // against 0.5 + 0.5 gives 1.00.
  std::printf("ratio=%.2f\n", (oursFlat + oursTree) / (baseFlat + baseTree));
  return 0;
}
