// The secrets backend's answers: whatever the command writes on its
// standard output is read as answers or refused with an error, never a
// crash; the same for the secret information the agent's API returns.
//
// Input: one byte choosing the reader, then the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/secrets/secrets.h"
#include "test/fuzz/driver/fuzz_check.h"

namespace secrets = kelvane::secrets;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto answers = secrets::ParseSecretAnswers(text);
    if (!answers) {
      KELVANE_FUZZ_CHECK(answers.error().message().starts_with("could not unmarshal 'secret_backend_command' output: "),
                         "unexpected error: %s", answers.error().message().c_str());
    }
  } else {
    auto info = secrets::SecretInfo::FromJSON(text);
    (void)info;
  }
  return 0;
}
