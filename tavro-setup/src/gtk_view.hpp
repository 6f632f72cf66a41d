#pragma once
// The wizard window in GTK 3; its boxes are common's GTK message boxes, owned by the window.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tavro/platform/gtk_dialogs.hpp"
#include "wizard.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tavro::setup {

// The program name the desktop groups the window by (its X window class).
inline constexpr const char* windowClass = "StudioSetup";

// Opens the display, naming the program windowClass; false when there is none (then nothing of
// GTK may be used).
bool gtkOpen();

class GtkWizardView final : public WizardView {
 public:
  // iconsZip: the installer's program icons (see programIcons), the window's own icon.
  GtkWizardView(Wizard& w, std::string_view iconsZip);
  ~GtkWizardView() override;
  // Runs the window until it is gone.
  void run();

  void post(std::function<void()> fn) override;
  std::string folderText() const override;
  void setFolderText(const std::string& text) override;
  void setFreeLine(const std::string& text, bool warning, const std::string& folder) override;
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
  // Tests: the folder picker's answer instead of the picker itself.
  std::function<std::string()> pickFolder;
  bool closed() const { return closed_; }

 private:
  void browse();
  Wizard& wiz_;
  std::unique_ptr<platform::GtkDialogs> dialogs_;
  bool warning_ = false;
  bool closed_ = false;
  std::string realFolder_, shownFolder_;  // the folder set last, and how the field shows it
};

// Draws a window (without the frame the window manager adds) to a PNG file.
bool saveScreenshot(GtkWidget* window, const std::string& path);

}  // namespace tavro::setup
