/*
 * Produces the parts of a signed release as strings: a zip, a SHA-256 digest and a detached
 * signature. Zip and digest are made in process by libarchive and OpenSSL, while key making and
 * signing run gpg through RunTool and pass data by files. The directory given to a signer must
 * exist for as long as it signs.
 */
#include "fakes/release/release_kit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fakes {

// Gives -1 when the program could not be spawned or was ended by a signal. All three standard
// streams go to /dev/null, so tool output does not mix with the test's.
int RunTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ThrowawaySigner::ThrowawaySigner(const std::string& dir) : home_(dir + "/gnupg"), keyring_(dir + "/keyring.gpg") {
  std::filesystem::create_directories(home_);
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
  // Loopback pinentry takes the passphrase from the command line, so no prompt appears. The key
  // expires after one day.
  if (RunTool({"gpg", "--homedir", home_, "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
               "--quick-gen-key", "Stockwright Test <test@example.invalid>", "ed25519", "sign", "1d"}) != 0 ||
      RunTool({"gpg", "--homedir", home_, "--batch", "--export", "--output", keyring_}) != 0)
    throw std::runtime_error("cannot make the throw-away signing key");
}

ThrowawaySigner::~ThrowawaySigner() { RunTool({"gpgconf", "--homedir", home_, "--kill", "all"}); }

std::string ThrowawaySigner::Sign(const std::string& data) const {
  const std::string in = home_ + "/to-sign", out = home_ + "/to-sign.sig";
  std::ofstream(in, std::ios::binary) << data;
  // In batch mode gpg refuses to overwrite an output file, so a second Sign would fail without
  // this. Both file names are fixed, so calls on one signer must not overlap.
  std::filesystem::remove(out);
  if (RunTool({"gpg", "--homedir", home_, "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
               "--detach-sign", "--output", out, in}) != 0)
    throw std::runtime_error("cannot sign");
  return ReadFile(out);
}

std::string ZipExecutable(const std::string& executable, bool deflate) {
  const std::string data = ReadFile(executable);
  // The extra 1 MiB leaves room for zip headers and for data that deflate cannot shrink.
  std::vector<char> buf(data.size() + (1 << 20));
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (!deflate) archive_write_set_options(a, "zip:compression=store");
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "terraform");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0755);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  // Closing writes the zip's central directory, so used is final only after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    // Padding keeps leading zeros: byte 10 gives "0a", and 32 bytes give 64 characters.
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace fakes
