#pragma once
// The wizard and the message boxes in GTK 3.
#include <functional>
#include <memory>
#include <string>

#include "tavro/platform/dialogs.hpp"
#include "wizard.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace tavro::setup {

// Opens the display; false when there is none (then nothing of GTK may be used).
bool gtkOpen();

// Modal GTK boxes, owned by a window when one is given. Every call blocks until answered,
// the non-blocking ones included: the installer ends right after its last box.
class GtkDialogs final : public platform::Dialogs {
 public:
  explicit GtkDialogs(GtkWindow* owner = nullptr) : owner_(owner) {}
  void showError(const std::string& title, const std::string& text) override;
  void showErrorWait(const std::string& title, const std::string& text) override;
  void showInfo(const std::string& title, const std::string& text) override;
  bool confirm(const std::string& title, const std::string& text) override;
  platform::Button ask(const std::string& title, const std::string& text, platform::Buttons buttons,
                       platform::Icon icon, platform::Button def) override;
  // Tests: called with each box once it is shown, instead of waiting for a person.
  std::function<void(GtkWidget* dialog)> onShown;

 private:
  GtkWindow* owner_;
};

class GtkWizardView final : public WizardView {
 public:
  explicit GtkWizardView(Wizard& w);
  ~GtkWizardView() override;
  // Runs the window until it is gone.
  void run();

  void post(std::function<void()> fn) override;
  std::string folderText() const override;
  void setFolderText(const std::string& text) override;
  void setFreeLine(const std::string& text, bool warning) override;
  void setStatus(const std::string& text) override;
  void setBusy(bool busy) override;
  void showProgress() override;
  void setProgress(size_t index, size_t count) override;
  bool desktopChecked() const override;
  bool startChecked() const override;
  void close() override;
  platform::Dialogs& dialogs() override { return *dialogs_; }

  // The widgets, for tests that drive the window as a person would.
  struct Widgets {
    GtkWidget *window, *heading, *description, *edit, *browse, *free, *desktop, *start, *state, *bar, *ok, *cancel;
  } w{};
  GtkDialogs& gtkDialogs() { return *dialogs_; }
  // Tests: the folder picker's answer instead of the picker itself.
  std::function<std::string()> pickFolder;
  bool closed() const { return closed_; }

 private:
  void browse();
  Wizard& wiz_;
  std::unique_ptr<GtkDialogs> dialogs_;
  bool warning_ = false;
  bool closed_ = false;
};

// Draws a window (without the frame the window manager adds) to a PNG file.
bool saveScreenshot(GtkWidget* window, const std::string& path);

}  // namespace tavro::setup
