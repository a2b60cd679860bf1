// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qelo::transfer::test {

namespace fs = std::filesystem;

inline const std::string okLine = "{\"ok\":true}\n";
inline const std::string refusedLine = "{\"ok\":false}\n";

// A fresh directory under the system's temporary directory, removed again
// at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::string_view content, mode_t mode = 0644);
std::string readFile(const fs::path& path);
bool entryExists(const fs::path& path);  // without following a link
mode_t permissionsOf(const fs::path& path);
std::string sha(std::string_view bytes);

struct Outcome {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};
Outcome runProgram(const std::vector<std::string>& argv, std::string_view input, const fs::path& cwd = {});
// Runs qelo-transfer itself; also fails the test if it wrote to stderr.
Outcome runTransfer(std::string_view input, const fs::path& cwd = {});
Outcome runRequest(const nlohmann::json& request, const fs::path& cwd = {});

// The request fields that name the root, measured from the directory itself.
nlohmann::json rootRequest(const fs::path& root, const std::string& relative, const std::string& operation);

// Every entry below a directory, by relative path, without following links.
struct Entry {
  char type = '?';  // f regular, d directory, l link, o other
  mode_t mode = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  std::string data;  // content of a file, target of a link
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;
Tree snapshot(const fs::path& dir);
void PrintTo(const Entry& entry, std::ostream* os);

// The layout most operation tests use: the root, and beside it a private
// directory that holds the blob and the backup, as a parent would keep them.
struct Layout {
  TempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::path priv = tmp.path() / "private";
  fs::path target = root / "t.txt";
  std::string witnessName = ".qelo-old-7E0C3A55";
  fs::path witness = root / witnessName;
  fs::path backup = priv / "backup";
  fs::path blob = priv / "blob";

  Layout();
  // A request with every field either operation reads.
  // A content of nullopt stands for a null digest.
  nlohmann::json request(const std::string& operation, const std::optional<std::string>& expected,
                         const std::optional<std::string>& desired) const;
};

}  // namespace qelo::transfer::test
