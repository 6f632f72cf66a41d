/*
 * Drives the setup wizard without a window or a real installation, checking its texts, questions
 * and order of work. A test builds a Rig, whose operations log their calls and return prepared
 * results, then a Wizard on those operations, then a RecordingView that attaches itself and keeps
 * what the wizard shows. Calling begin() starts an install whose follow-up work is posted to the
 * view's queue, so a test has to call runUntilIdle() before it checks the outcome. Checks placed
 * between the two calls see the wizard while it is still busy.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "support.hpp"
#include "tavro/i18n.hpp"
#include "wizard.hpp"

using namespace tavro::setup;
using namespace setup_test;
using tavro::platform::Button;

namespace {

// Records what the wizard shows; posted work waits in a queue the test runs.
struct RecordingView : WizardView {
  Wizard& wiz;
  std::string folder;
  std::string freeLine, status;
  bool warning = false, busy = false, progressShown = false, closed = false;
  bool desktop = true, start = true;
  std::vector<std::pair<size_t, size_t>> progress;
  struct Box {
    std::string text;
    tavro::platform::Icon icon;
    Button def;
  };
  std::vector<Box> boxes;
  // Replies are taken from the front, one for each question. Once the queue is empty a question
  // gets its own default, so a test scripts just the answers that matter to it.
  std::deque<Button> answers;
  struct Dlg : tavro::platform::Dialogs {
    RecordingView* v;
    void showError(const std::string&, const std::string&) override {}
    void showErrorWait(const std::string&, const std::string&) override {}
    void showInfo(const std::string&, const std::string&) override {}
    bool confirm(const std::string&, const std::string&) override { return false; }
    Button ask(const std::string&, const std::string& t, tavro::platform::Buttons, tavro::platform::Icon i,
               Button def) override {
      // The question is recorded before it is answered, so boxes.back() is the latest one asked,
      // along with the default button the wizard proposed.
      v->boxes.push_back({t, i, def});
      if (v->answers.empty()) return def;
      Button b = v->answers.front();
      v->answers.pop_front();
      return b;
    }
  } dlg;
  // Guards the queue, which post() may fill from another thread while the test waits in
  // runUntilIdle(). The other fields have no lock, so they must be touched on the test's thread
  // alone.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;

  // The dialogs need their back pointer before the wizard is attached, because ask() writes
  // through it. The folder is then filled in and folderChanged() called, so freeLine and warning
  // already hold values when a test starts checking.
  explicit RecordingView(Wizard& w) : wiz(w) {
    dlg.v = this;
    w.attach(*this);
    folder = w.initialFolder();
    w.folderChanged();
  }
  void post(std::function<void()> fn) override {
    std::lock_guard l(mu);
    queue.push_back(std::move(fn));
    cv.notify_all();
  }
  // Runs posted work until the wizard is idle again or closed.
  void runUntilIdle() {
    // Both conditions are checked again after each piece of work, since one piece may end the busy
    // state or close the view. While the wizard stays busy and the queue is empty, the wait below
    // blocks.
    while (wiz.busy() && !closed) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return !queue.empty(); });
      auto fn = std::move(queue.front());
      queue.pop_front();
      // The lock is released before the work runs, because that work may call post() itself and
      // would otherwise deadlock on the same mutex.
      l.unlock();
      fn();
    }
  }
  std::string folderText() const override { return folder; }
  void setFolderText(const std::string& t) override {
    // Stores the text first, since folderChanged() can read it back through folderText().
    folder = t;
    wiz.folderChanged();
  }
  void setFreeLine(const std::string& t, bool w, const std::string&) override {
    freeLine = t;
    warning = w;
  }
  void setStatus(const std::string& t) override { status = t; }
  void setBusy(bool b) override { busy = b; }
  void showProgress() override { progressShown = true; }
  void setProgress(size_t i, size_t n) override { progress.emplace_back(i, n); }
  bool desktopChecked() const override { return desktop; }
  bool startChecked() const override { return start; }
  void close() override { closed = true; }
  tavro::platform::Dialogs& dialogs() override { return dlg; }
  // Escape and the close button, as the window handles them.
  void escape() {
    if (wiz.closeRequested()) close();
  }
};

// Supplies the wizard's operations and logs them in calls as short strings, so a test can compare
// both the order and the arguments. The lambdas capture this, so the Rig has to outlive the Wizard
// that uses them.
struct Rig {
  Machine m;
  std::vector<std::string> calls;
  std::vector<int> running;
  // A default Error converts to false and stands for success; a test assigns one to make the
  // install fail.
  tavro::Error installErr;
  size_t reached = 3;  // the last entry the install gets to
  std::string missing;
  WizardOps ops() {
    WizardOps o;
    o.runningIn = [this](const fs::path& d) {
      calls.push_back("runningIn " + d.string());
      return running;
    };
    o.stopRunning = [this](const fs::path& d) { calls.push_back("stop " + d.string()); };
    o.install = [this](const fs::path& d, bool desktop, const Progress& p) {
      calls.push_back("install " + d.string() + (desktop ? " desktop" : ""));
      // Reports positions 0 to reached out of 3. With reached = 3 the last report is (3, 3) with
      // an empty name; with reached = 1 the reports are (0, 3) and (1, 3), and the bar stops part
      // way.
      for (size_t i = 0; i <= reached; ++i) p(i, 3, i < 3 ? "x" : "");
      return installErr;
    };
    o.launch = [this](const fs::path& d) { calls.push_back("launch " + d.string()); };
    o.missingLibraries = [this] { return missing; };
    return o;
  }
  Rig() { useEnglish(); }
};

}  // namespace

TEST(Wizard, InstallModeWordingAndTheLowSpaceWarning) {
  Rig r;
  // The amount is set for the home folder, while the proposed target is Tavro-Studio beneath it.
  // 10 << 30 bytes must show as 10 GB, which is under the 70 GB needed, so the line carries the
  // warning.
  r.m.free[r.m.env.home.string()] = uint64_t(10) << 30;
  Wizard w(r.m.env, r.ops());
  RecordingView v(w);
  EXPECT_FALSE(w.updateMode());
  EXPECT_EQ(w.title(), "Install Tavro Studio");
  EXPECT_EQ(w.mainButton(), "Install");
  EXPECT_EQ(w.heading(), "Tavro Studio 1.0.46");
  EXPECT_EQ(v.folder, (r.m.env.home / "Tavro-Studio").string());
  EXPECT_EQ(v.freeLine, "Will be installed to " + v.folder + " · 10 GB free — low, about 70 GB needed");
  EXPECT_TRUE(v.warning);
  // a folder whose name holds "low" is not a warning while there is room
  r.m.free[(r.m.tmp / "low").string()] = uint64_t(100) << 30;
  fs::create_directories(r.m.tmp / "low");
  v.setFolderText((r.m.tmp / "low").string());
  EXPECT_FALSE(v.warning);
  EXPECT_EQ(v.freeLine, "Will be installed to " + (r.m.tmp / "low").string() + " · 100 GB free");
}

TEST(Wizard, TheFolderMustBeAFullPath) {
  Rig r;
  Wizard w(r.m.env, r.ops());
  RecordingView v(w);
  for (std::string f : {"", "relative/dir", "~/x"}) {
    v.setFolderText(f);
    // Changing the folder may have had effects of its own; clearing here makes the count of one
    // box belong to begin() alone.
    v.boxes.clear();
    w.begin();
    ASSERT_EQ(v.boxes.size(), 1u) << f;
    EXPECT_EQ(v.boxes[0].text, "Enter the full folder path, for example " + (r.m.env.home / "Tavro-Studio").string());
    EXPECT_EQ(v.boxes[0].icon, tavro::platform::Icon::Warning);
  }
  // The path is checked before any operation runs, so not even the search for running copies was
  // made.
  EXPECT_TRUE(r.calls.empty());
}

TEST(Wizard, RunningCopiesAndLowSpaceAreAskedBeforeAnythingChanges) {
  Rig r;
  fs::path d = r.m.tmp / "inst";
  r.m.free[r.m.tmp.path.string()] = uint64_t(5) << 30;
  r.running = {42};
  Wizard w(r.m.env, r.ops());
  RecordingView v(w);
  v.setFolderText(d.string());
  // Refusing to close the running copies ends the attempt: the log holds the search and no stop or
  // install.
  v.answers = {Button::No};
  w.begin();
  EXPECT_EQ(v.boxes.back().text,
            "Tavro Studio is currently running from this folder. Close it and continue?\n\nRunning generations will be "
            "interrupted.");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"runningIn " + d.string()}));
  v.answers = {Button::Yes};  // then the space question gets its default, No
  w.begin();
  EXPECT_EQ(v.boxes.back().text,
            "The disk has 5 GB free, and on first launch the app will download about 70 GB.\n\nInstall here anyway?");
  EXPECT_EQ(v.boxes.back().def, Button::No);
  // The last logged call is the stop, so the running copies were closed on the Yes, and refusing
  // the space question kept the install from starting.
  EXPECT_EQ(r.calls.back(), "stop " + d.string());
  EXPECT_FALSE(w.busy());
  // missing libraries stop it before the running copies are even looked at
  r.calls.clear();
  r.missing = "Missing libraries: libx.so.1.";
  w.begin();
  EXPECT_EQ(v.boxes.back().text, "Missing libraries: libx.so.1.");
  EXPECT_TRUE(r.calls.empty());
}

TEST(Wizard, ASuccessfulInstallLaunchesOrSaysWhereAndCloses) {
  for (bool start : {true, false}) {
    Rig r;
    fs::path d = r.m.tmp / "inst";
    Wizard w(r.m.env, r.ops());
    RecordingView v(w);
    v.setFolderText(d.string());
    v.start = start;
    v.desktop = false;
    w.begin();
    // These checks come before runUntilIdle() because the posted work it runs is what brings the
    // wizard back to idle.
    EXPECT_TRUE(v.busy);
    EXPECT_TRUE(v.progressShown);
    EXPECT_EQ(v.status, "Installing…");
    EXPECT_FALSE(w.closeRequested()) << "no closing while it installs";
    v.runUntilIdle();
    EXPECT_EQ(v.progress.back(), std::make_pair(size_t(3), size_t(3)));
    EXPECT_EQ(v.status, "Done");
    EXPECT_TRUE(v.closed);
    // With the start box ticked the app is launched and no message appears. Without it, a message
    // names the folder instead, as nothing else would tell the user where the program went.
    if (start) {
      EXPECT_EQ(r.calls.back(), "launch " + d.string());
      EXPECT_TRUE(v.boxes.empty());
    } else {
      ASSERT_EQ(v.boxes.size(), 1u);
      EXPECT_EQ(v.boxes[0].text, "Tavro Studio is installed in\n" + d.string() +
                                     "\n\nTo launch it, use the applications menu shortcut.");
    }
    // Entry 0 is the search for running copies, so the install is entry 1. It has no desktop
    // suffix because the desktop box was cleared.
    EXPECT_EQ(r.calls[1], "install " + d.string());
  }
}

TEST(Wizard, AFailedInstallShowsTheErrorAndAllowsAnotherTry) {
  Rig r;
  r.installErr = tavro::Error::make("VERSION: disk full");
  Wizard w(r.m.env, r.ops());
  RecordingView v(w);
  v.setFolderText((r.m.tmp / "inst").string());
  w.begin();
  v.runUntilIdle();
  EXPECT_EQ(v.status, "Error");
  EXPECT_EQ(v.boxes.back().text, "Installation did not complete:\n\nVERSION: disk full");
  EXPECT_EQ(v.boxes.back().icon, tavro::platform::Icon::Error);
  EXPECT_FALSE(v.busy);
  EXPECT_FALSE(v.closed);
  EXPECT_TRUE(w.closeRequested());
  // The second attempt uses the same wizard and view, which shows that a failure leaves no state
  // behind that blocks begin().
  r.installErr = {};
  w.begin();
  v.runUntilIdle();
  EXPECT_TRUE(v.closed);
}

TEST(Wizard, UpdateModeNeverWarnsAboutSpace) {
  Rig r;
  fs::path d = r.m.tmp / "inst";
  // A real install has to be in place before the Wizard is built, as it is what puts the wizard in
  // update mode and supplies the initial folder. ASSERT_FALSE here means that no error came back.
  ASSERT_FALSE(install(r.m.env, d, false, noProgress));
  r.m.free[d.string()] = uint64_t(10) << 30;
  Wizard w(r.m.env, r.ops());
  RecordingView v(w);
  EXPECT_TRUE(w.updateMode());
  EXPECT_EQ(w.title(), "Update Tavro Studio");
  EXPECT_EQ(w.mainButton(), "Update");
  EXPECT_EQ(w.description(),
            "The new version will be installed over the current one. Settings, models, chats, and results will be kept.");
  EXPECT_EQ(v.folder, d.string());
  EXPECT_FALSE(v.warning);
  EXPECT_EQ(v.freeLine, "Will be installed to " + d.string() + " · 10 GB free");
  w.begin();
  // 10 GB would bring up the space question in install mode; here begin() goes ahead without
  // asking.
  EXPECT_TRUE(v.boxes.empty());
  v.runUntilIdle();
  EXPECT_TRUE(v.closed);
}

TEST(Wizard, APickedRootBecomesItsStudioFolder) {
  Rig r;
  Wizard w(r.m.env, r.ops());
  RecordingView v(w);
  put(r.m.tmp / "games/x", "");
  // The picked folder is a parent, so Tavro-Studio is added to it and the program's files do not
  // mix with what is already there.
  w.browsed((r.m.tmp / "games").string());
  EXPECT_EQ(v.folder, (r.m.tmp / "games/Tavro-Studio").string());
  w.browsed("");  // the picker was cancelled
  EXPECT_EQ(v.folder, (r.m.tmp / "games/Tavro-Studio").string());
}

TEST(Wizard, EscapeClosesWhenIdleAndChangesNothingWhileInstalling) {
  Rig r;
  fs::path d = r.m.tmp / "inst";
  {
    Wizard w(r.m.env, r.ops());
    RecordingView v(w);
    v.escape();
    EXPECT_TRUE(v.closed);
    EXPECT_TRUE(r.calls.empty()) << "closed without installing";
  }
  Wizard w(r.m.env, r.ops());
  RecordingView v(w);
  v.setFolderText(d.string());
  // With start off, a successful run ends in a message box, which the test counts below as proof
  // that the install reached its end.
  v.start = false;
  w.begin();
  v.escape();
  EXPECT_FALSE(v.closed);
  EXPECT_TRUE(v.busy);
  v.runUntilIdle();
  v.escape();  // pressed again while the last progress comes in: still nothing
  EXPECT_EQ(v.status, "Done");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"runningIn " + d.string(), "install " + d.string() + " desktop"}));
  ASSERT_EQ(v.boxes.size(), 1u) << "the install ran to its final note";
  EXPECT_TRUE(v.closed);
}

TEST(Wizard, AfterAFailedInstallTheBarStaysWhereItStoppedAndTheControlsComeBack) {
  Rig r;
  r.installErr = tavro::Error::make("config/catalog.json: disk full");
  r.reached = 1;
  Wizard w(r.m.env, r.ops());
  RecordingView v(w);
  v.setFolderText((r.m.tmp / "inst").string());
  w.begin();
  v.runUntilIdle();
  EXPECT_TRUE(v.progressShown);
  ASSERT_FALSE(v.progress.empty());
  // The last report stays at 1 of 3: a failure neither fills the bar nor sets it back.
  EXPECT_EQ(v.progress.back(), std::make_pair(size_t(1), size_t(3)));
  EXPECT_FALSE(v.busy) << "every control enabled again";
  EXPECT_FALSE(v.closed);
  v.escape();
  EXPECT_TRUE(v.closed) << "idle again, so Escape closes";
}

TEST(Wizard, InUpdateModeAnotherFolderIsInstalledWithoutSpaceQuestionsAndRegistered) {
  Rig r;
  fs::path old = r.m.tmp / "old", other = r.m.tmp / "other";
  ASSERT_FALSE(install(r.m.env, old, false, noProgress));
  r.m.free[r.m.tmp.path.string()] = uint64_t(5) << 30;
  WizardOps o = r.ops();
  // This replaces the logging fake with the real install, so that the registration can be checked
  // afterwards. The install therefore leaves no entry in calls, while the launch still does.
  o.install = [&](const fs::path& d, bool desktop, const Progress& p) { return install(r.m.env, d, desktop, p); };
  Wizard w(r.m.env, o);
  RecordingView v(w);
  ASSERT_TRUE(w.updateMode());
  v.setFolderText(other.string());
  EXPECT_FALSE(v.warning);
  EXPECT_EQ(v.freeLine, "Will be installed to " + other.string() + " · 5 GB free");
  w.begin();
  v.runUntilIdle();
  EXPECT_TRUE(v.boxes.empty()) << "no question about space";
  EXPECT_EQ(r.calls.back(), "launch " + other.string());
  // The registration has moved from the old folder to the new one, and the uninstall command
  // points there too, with its path in quotes.
  EXPECT_EQ(installed(r.m.env), other.string());
  EXPECT_EQ(entryValue(r.m.env, "UninstallString"), "\"" + (other / "uninstall").string() + "\" --uninstall");
}
