#pragma once
// Message boxes on a desktop: GTK message dialogs, shown by the thread that runs GTK's
// main loop whichever thread asks. A box that waits blocks only the asking thread.
// Every box also goes to the form given (the headless one logs it).
#include <memory>

#include "tavro/platform/dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tavro::platform {

class GtkDialogs final : public Dialogs {
 public:
  // GTK is initialised; also, when given, gets every box first (its answers are not used).
  // With an owner window the boxes stay above it, centred on it, and go with it.
  explicit GtkDialogs(std::unique_ptr<Dialogs> also, GtkWindow* owner = nullptr)
      : also_(std::move(also)), owner_(owner) {}
  void showError(const std::string& title, const std::string& text) override;
  void showErrorWait(const std::string& title, const std::string& text) override;
  void showInfo(const std::string& title, const std::string& text) override;
  bool confirm(const std::string& title, const std::string& text) override;
  Button ask(const std::string& title, const std::string& text, Buttons buttons, Icon icon, Button def) override;

 private:
  std::unique_ptr<Dialogs> also_;
  GtkWindow* owner_;
};

// The answer of a box closed without a button: Cancel, else No, else Ok.
Button closedAnswer(Buttons buttons);

}  // namespace tavro::platform
