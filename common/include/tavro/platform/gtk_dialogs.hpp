#pragma once
// Message boxes on a desktop: GTK message dialogs, shown by the thread that runs GTK's
// main loop whichever thread asks. A box that waits blocks only the asking thread.
// Every box also goes to the form given (the headless one logs it).
#include <memory>

#include "tavro/platform/dialogs.hpp"

namespace tavro::platform {

class GtkDialogs final : public Dialogs {
 public:
  // GTK is initialised; also gets every box first (its answers are not used).
  explicit GtkDialogs(std::unique_ptr<Dialogs> also) : also_(std::move(also)) {}
  void showError(const std::string& title, const std::string& text) override;
  void showErrorWait(const std::string& title, const std::string& text) override;
  void showInfo(const std::string& title, const std::string& text) override;
  bool confirm(const std::string& title, const std::string& text) override;
  Button ask(const std::string& title, const std::string& text, Buttons buttons, Icon icon, Button def) override;

 private:
  std::unique_ptr<Dialogs> also_;
};

// The answer of a box closed without a button: Cancel, else No, else Ok.
Button closedAnswer(Buttons buttons);

}  // namespace tavro::platform
