// ZIP extraction of skill installs: whatever the archive holds, nothing is
// created outside the fresh folder it is extracted into, and no symbolic
// link left in the folder resolves outside it. Each input is written as the
// archive file beside the folder, in a work folder of this process.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "skills/skill_archive.hpp"

namespace fs = std::filesystem;

namespace {

struct Workspace {
  fs::path root;    // holds only "work"
  fs::path work;    // holds only the archive and the folder
  fs::path archive; // work/archive.zip
  fs::path dest;    // work/a/dest: links going up land in "work" or "a"

  Workspace() {
    std::string templ =
        (fs::temp_directory_path() / "fuzz-zip-XXXXXX").native();
    fuzz::check(::mkdtemp(templ.data()) != nullptr, "no work folder");
    root = templ;
    work = root / "work";
    archive = work / "archive.zip";
    dest = work / "a" / "dest";
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Workspace &workspace() {
  static Workspace w;
  return w;
}

// Every entry below `dir`, links not followed.
std::vector<fs::path> entries(const fs::path &dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

bool inside(const fs::path &p, const fs::path &dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Small bounds: an archive may claim gigabytes.
  skills::set_download_limits({1u << 20, 4u << 20});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  Workspace &w = workspace();
  std::error_code ec;
  fs::remove_all(w.work, ec);
  fs::create_directories(w.dest);
  {
    std::ofstream out(w.archive, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data),
              static_cast<std::streamsize>(size));
  }

  (void)skills::extract_zip(w.archive, w.dest);

  const fs::path dest = fs::canonical(w.dest, ec);
  fuzz::check(!ec, "the folder is gone");
  for (const fs::path &p : entries(w.root)) {
    if (p == w.work || p == w.archive || p == w.work / "a" || p == w.dest) {
      continue;
    }
    fuzz::check(inside(p, w.dest), "created outside the folder: " + p.native());
    if (fs::is_symlink(p, ec)) {
      const fs::path target = fs::weakly_canonical(p, ec);
      fuzz::check(!ec && inside(target, dest),
                  "a link leaves the folder: " + p.native() + " -> " +
                      fs::read_symlink(p, ec).native());
    }
  }
  return 0;
}
