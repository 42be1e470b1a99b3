// The flare dialog "Kelvane Flare" and the Flare entry's action. Declared
// without the toolkit's types; flare_dialog.cpp holds the widgets.
#pragma once

#include <optional>
#include <string>

namespace kelvane::lumora {

struct FlareAnswer {
  std::string ticket;
  std::string email;
};

// Shows the modal dialog; the two texts on OK, nothing on Cancel, Escape
// or the close box.
std::optional<FlareAnswer> RunFlareDialog();

// The Flare entry: one flare at a time ("Dialog already in progress,
// skipping"), the dialog, the request and upload, the message box
// "Zephrel Flare".
void onFlare();

}  // namespace kelvane::lumora
