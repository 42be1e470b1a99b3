/*
 * Holds one shared error value, built on first use; Register forces that build at start.
 */
#include "pkg/fleetward/clusterchecks/clusterchecks.h"

namespace kelvane::clusterchecks {

const util::Error& ErrNotCompiled() {
  static const util::Error err = util::MakeError("cluster-check support not compiled in");
  return err;
}

void Register() { (void)ErrNotCompiled(); }

}  // namespace kelvane::clusterchecks
