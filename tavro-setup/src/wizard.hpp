#pragma once
// The installer's window: its logic here, its drawing behind WizardView, so the same
// logic runs under GTK and under the tests' recording view.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "setup.hpp"
#include "tavro/platform/dialogs.hpp"

namespace tavro::setup {

class WizardView {
 public:
  virtual ~WizardView() = default;
  // Runs fn on the window's thread; callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual std::string folderText() const = 0;
  // Sets the folder field; the view then calls Wizard::folderChanged as for a typed change.
  virtual void setFolderText(const std::string& text) = 0;
  // folder: the part of text a narrow window may shorten (in the middle), so the rest always shows.
  virtual void setFreeLine(const std::string& text, bool warning, const std::string& folder) = 0;
  virtual void setStatus(const std::string& text) = 0;
  // Disables (busy) or enables the folder field, Browse, both check boxes and both buttons.
  virtual void setBusy(bool busy) = 0;
  virtual void showProgress() = 0;
  virtual void setProgress(size_t index, size_t count) = 0;
  virtual bool desktopChecked() const = 0;
  virtual bool startChecked() const = 0;
  // Destroys the window; the program then ends.
  virtual void close() = 0;
  // Boxes owned by the window.
  virtual platform::Dialogs& dialogs() = 0;
};

// What the wizard does to the machine; tests put recorders in.
struct WizardOps {
  std::function<std::vector<int>(const fs::path&)> runningIn;
  std::function<void(const fs::path&)> stopRunning;
  std::function<Error(const fs::path&, bool, const Progress&)> install;
  std::function<void(const fs::path&)> launch;
  std::function<std::string()> missingLibraries;  // "" when all are there
};
WizardOps systemOps(const SetupEnv& env);

class Wizard {
 public:
  Wizard(const SetupEnv& env, WizardOps ops);
  ~Wizard();
  void attach(WizardView& view) { view_ = &view; }

  bool updateMode() const { return update_; }
  std::string title() const;
  std::string heading() const;
  std::string description() const;
  std::string mainButton() const;
  std::string initialFolder() const { return dir_; }
  // Where the folder picker opens: the desktop folder, else the home folder.
  std::string pickerStart() const;

  // The view's events.
  void folderChanged();
  void browsed(const std::string& picked);
  void begin();
  // Cancel, Escape or the close button: whether the window may close now.
  bool closeRequested() const { return !busy_; }
  bool busy() const { return busy_; }

 private:
  void finish(const Error& err);
  const SetupEnv& env_;
  WizardOps ops_;
  WizardView* view_ = nullptr;
  std::string dir_;
  bool update_ = false;
  bool busy_ = false;
  std::thread worker_;
};

}  // namespace tavro::setup
