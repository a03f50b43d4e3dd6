// zarim-sign-runner --key <Ed25519 private key, PKCS#8 PEM> <runner file>
// Writes "<runner file>.sig": the 128 hex digits of the runner's code
// signature. The key stays outside the repository; the build passes its path.

#include <fcntl.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/code_signature/runner_signature.h"

// Loads the key, signs the runner and puts the signature in place by a rename. The arguments have
// fixed positions. The status is 2 for wrong usage, 1 for any later failure and 0 once the
// signature has its final name.
int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "--key") != 0) {
    std::fprintf(stderr, "usage: zarim-sign-runner --key <private key PEM> <runner file>\n");
    return 2;
  }
  std::unique_ptr<FILE, decltype(&std::fclose)> key_file(std::fopen(argv[2], "re"), &std::fclose);
  if (!key_file) {
    std::fprintf(stderr, "zarim-sign-runner: cannot open the key file\n");
    return 1;
  }
  // With no callback given, OpenSSL asks on the terminal for the pass phrase of an encrypted key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) {
    std::fprintf(stderr, "zarim-sign-runner: the key file holds no private key\n");
    return 1;
  }
  const std::string runner = argv[3];
  const auto signature = zarim::sign_runner_file(runner, key.get());
  if (!signature) {
    std::fprintf(stderr, "zarim-sign-runner: cannot sign %s (unreadable, or not an Ed25519 key)\n",
                 runner.c_str());
    return 1;
  }
  const std::string out_path = runner + std::string(zarim::kRunnerSignatureSuffix);
  // Lies beside the target because rename replaces a file atomically only within one file system.
  const std::string temporary = out_path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  // The chain stops at the first failure, so the rename happens only after all 128 bytes are
  // written, synced and closed. A short write counts as a failure and isn't continued.
  if (fd < 0 || ::write(fd, signature->data(), signature->size()) != static_cast<ssize_t>(signature->size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), out_path.c_str()) != 0) {
    std::fprintf(stderr, "zarim-sign-runner: cannot write %s\n", out_path.c_str());
    ::unlink(temporary.c_str());
    return 1;
  }
  return 0;
}
