#pragma once
// Message boxes on a desktop: GTK message dialogs, shown by the thread that runs GTK's
// main loop whichever thread asks. A box that waits blocks only the asking thread.
// Every box also goes to the form given (the headless one logs it).
#include <memory>
#include <string>
#include <thread>

#include "tavro/platform/dialogs.hpp"

typedef struct _GtkWindow GtkWindow;

namespace tavro::platform {

class GtkDialogs final : public Dialogs {
 public:
  // Made on the GUI thread, the one that runs GTK's loop, once GTK is initialised. also, when
  // given, gets every box first (its answers are not used). With an owner window the boxes
  // stay above it, centred on it, and go with it. Other threads' boxes wait for that loop.
  explicit GtkDialogs(std::unique_ptr<Dialogs> also, GtkWindow* owner = nullptr);
  ~GtkDialogs() override;
  void showError(const std::string& title, const std::string& text) override;
  void showErrorWait(const std::string& title, const std::string& text) override;
  void showInfo(const std::string& title, const std::string& text) override;
  bool confirm(const std::string& title, const std::string& text) override;
  Button ask(const std::string& title, const std::string& text, Buttons buttons, Icon icon, Button def) override;
  // GUI thread: its loop has ended for good. Boxes still waiting, and those asked later from
  // other threads, get the headless answer (the default button) instead of waiting forever.
  void guiEnded();

  struct Asked;    // a box and its answer
  struct Pending;  // the boxes other threads wait on, shared with the GUI thread's queue

 private:
  Button show(std::string title, std::string text, Buttons buttons, Icon icon, Button def, bool wait);
  std::unique_ptr<Dialogs> also_;
  GtkWindow* owner_;
  std::thread::id gui_;
  std::shared_ptr<Pending> pending_;
};

// The answer of a box closed without a button: Cancel, else No, else Ok.
Button closedAnswer(Buttons buttons);

}  // namespace tavro::platform
