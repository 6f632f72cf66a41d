// The wizard window under a virtual display, driven through its widgets as a person would,
// with pictures of every page and box left in the build's artifacts folder.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>

#include "gtk_view.hpp"
#include "support.hpp"
#include "tavro/i18n.hpp"

using namespace tavro::setup;
using namespace setup_test;

namespace {

// A private X server. Xvfb choosing its own number races with servers other tests start at the same
// moment (both take one number; the loser moves on after it has already told us the first), so each
// run asks for numbers of its own, from a start its process id gives, until one is free: a server
// whose number is taken ends at once and says nothing.
struct VirtualDisplay {
  pid_t pid = -1;
  std::string name;
  VirtualDisplay() {
    int first = 200 + static_cast<int>(::getpid() % 3000) * 3;
    for (int n = first; n < first + 60 && name.empty(); ++n) {
      int p[2];
      if (::pipe(p) != 0) return;
      pid_t child = ::fork();
      if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that ends without unwinding
        ::close(p[0]);
        std::string fd = std::to_string(p[1]), display = ":" + std::to_string(n);
        ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                 "tcp", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(p[1]);
      // Xvfb writes the number and its line end apart, and ends at once when the second finds the
      // pipe closed: read up to the line end
      std::string said;
      char c = 0;
      while (child > 0 && said.size() < 32 && ::read(p[0], &c, 1) == 1 && c != '\n') said += c;
      ::close(p[0]);
      if (c == '\n' && !said.empty()) {
        pid = child;
        name = ":" + std::to_string(n);
      } else if (child > 0) {
        ::waitpid(child, nullptr, 0);
      }
    }
  }
  ~VirtualDisplay() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::string shot(const std::string& name) {
  fs::path dir = ARTIFACTS_DIR;
  fs::create_directories(dir);
  return (dir / (name + ".png")).string();
}

void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

std::string labelText(GtkWidget* w) { return gtk_label_get_text(GTK_LABEL(w)); }

// A real PNG, size pixels square.
std::string png(int size) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(p, 0x3366ccff);
  gchar* buf = nullptr;
  gsize n = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buf, &n, "png", nullptr, nullptr));
  std::string out(buf, n);
  g_free(buf);
  g_object_unref(p);
  return out;
}

// Answers the boxes in order, each after its picture is taken. The boxes are found as a person
// sees them, among the windows on screen, while the window waits in the box's own loop.
struct BoxScript {
  struct Step {
    std::string picture;
    int response;
  };
  std::deque<Step> steps;
  std::vector<std::string> texts;
  std::vector<std::vector<std::string>> buttons;  // each box's button labels, left to right
  std::vector<GtkWindow*> owners;
  guint timer = 0;

  BoxScript() {
    timer = g_timeout_add(20, [](gpointer p) -> gboolean {
      static_cast<BoxScript*>(p)->answerShown();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~BoxScript() { g_source_remove(timer); }

  void answerShown() {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* l = all; l && !dialog; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)) &&
          !g_object_get_data(G_OBJECT(l->data), "answered"))
        dialog = GTK_WIDGET(l->data);
    g_list_free(all);
    if (!dialog) return;
    g_object_set_data(G_OBJECT(dialog), "answered", dialog);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GList* kids = gtk_container_get_children(GTK_CONTAINER(area));
    texts.push_back(kids ? gtk_label_get_text(GTK_LABEL(kids->data)) : "");
    g_list_free(kids);
    std::vector<std::string> labels;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the message dialog keeps its buttons there
    GList* row = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(dialog))));
    G_GNUC_END_IGNORE_DEPRECATIONS
    for (GList* l = row; l; l = l->next)
      if (GTK_IS_BUTTON(l->data)) labels.push_back(gtk_button_get_label(GTK_BUTTON(l->data)));
    g_list_free(row);
    buttons.push_back(labels);
    owners.push_back(gtk_window_get_transient_for(GTK_WINDOW(dialog)));
    ASSERT_FALSE(steps.empty()) << "an unexpected box: " << texts.back();
    Step s = steps.front();
    steps.pop_front();
    EXPECT_TRUE(saveScreenshot(dialog, shot(s.picture)));
    gtk_dialog_response(GTK_DIALOG(dialog), s.response);
  }
};

// The suite on a private X server, GTK open on it once (GTK keeps its first display for the
// process: a second server per test would leave it talking to a closed one), in English.
class GtkWizard : public ::testing::Test {
 protected:
  static inline VirtualDisplay* x = nullptr;
  static void SetUpTestSuite() {
    x = new VirtualDisplay;
    if (!x->name.empty()) ::setenv("DISPLAY", x->name.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete x;
    x = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(x->name.empty()) << "Xvfb did not start";
    ASSERT_TRUE(gtkOpen());
    useEnglish();
  }
};

}  // namespace

TEST_F(GtkWizard, InstallThroughTheWindowThenOpenItAgainForAnUpdate) {
  Machine m;
  // the icons the installer carries; a damaged one is passed over
  std::string icons = makeZip({{"tavro-studio-16.png", png(16)}, {"tavro-studio-48.png", png(48)},
                               {"tavro-studio-32.png", "not a png"}, {"readme.txt", "x"}});
  m.env.icons = icons;
  fs::path d = m.tmp / "inst";
  m.free[m.tmp.path.string()] = uint64_t(5) << 30;
  std::atomic<bool> release{false};
  std::vector<std::string> launched;
  WizardOps ops = systemOps(m.env);
  ops.missingLibraries = [] { return std::string(); };
  ops.launch = [&](const fs::path& p) { launched.push_back(p.string()); };
  ops.install = [&](const fs::path& dir, bool desktop, const Progress& p) {
    return install(m.env, dir, desktop, [&](size_t i, size_t n, const std::string& name) {
      p(i, n, name);
      if (i == 3)  // hold in the middle, so the busy window can be looked at
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  };
  {
    Wizard w(m.env, ops);
    GtkWizardView v(w, m.env.icons);
    BoxScript boxes;
    pump();
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(v.w.window))), "Install Tavro Studio");
    // its own class and icons, so a first run already shows it as the installer; a normal window, so it
    // can be minimised, and a fixed size
    EXPECT_STREQ(g_get_prgname(), "StudioSetup");
    EXPECT_STREQ(gdk_get_program_class(), "StudioSetup");
    std::vector<int> sizes;
    GList* own = gtk_window_get_icon_list(GTK_WINDOW(v.w.window));
    for (GList* l = own; l; l = l->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(l->data)));
    g_list_free(own);
    EXPECT_EQ(sizes, (std::vector<int>{16, 48}));
    EXPECT_EQ(gtk_window_get_type_hint(GTK_WINDOW(v.w.window)), GDK_WINDOW_TYPE_HINT_NORMAL);
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(v.w.window)));
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(v.w.ok))), "Install");
    EXPECT_TRUE(saveScreenshot(v.w.window, shot("1-install-page")));

    gtk_entry_set_text(GTK_ENTRY(v.w.edit), "relative/folder");
    boxes.steps.push_back({"2-full-path-warning", GTK_RESPONSE_OK});
    gtk_button_clicked(GTK_BUTTON(v.w.ok));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Enter the full folder path, for example " + (m.env.home / "Tavro-Studio").string());
    // the box belongs to the window and speaks its language
    EXPECT_EQ(boxes.owners[0], GTK_WINDOW(v.w.window));
    EXPECT_EQ(boxes.buttons[0], std::vector<std::string>{"OK"});

    gtk_entry_set_text(GTK_ENTRY(v.w.edit), d.string().c_str());
    pump();
    EXPECT_EQ(labelText(v.w.free), "Will be installed to " + d.string() + " · 5 GB free — low, about 70 GB needed");
    EXPECT_TRUE(saveScreenshot(v.w.window, shot("3-low-space-line")));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(v.w.start), FALSE);
    boxes.steps.push_back({"4-low-space-question", GTK_RESPONSE_YES});
    gtk_button_clicked(GTK_BUTTON(v.w.ok));
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[1],
              "The disk has 5 GB free, and on first launch the app will download about 70 GB.\n\nInstall here anyway?");
    EXPECT_EQ(boxes.buttons[1], (std::vector<std::string>{"Yes", "No"}));

    // busy: the controls are off, the bar moves, closing is refused
    for (int i = 0; i < 400 && gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(v.w.bar)) <= 0; ++i) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(v.w.bar)), 0.0);
    EXPECT_TRUE(gtk_widget_get_visible(v.w.bar));
    EXPECT_FALSE(gtk_widget_get_sensitive(v.w.ok));
    EXPECT_FALSE(gtk_widget_get_sensitive(v.w.edit));
    EXPECT_EQ(labelText(v.w.state), "Installing…");
    gtk_window_close(GTK_WINDOW(v.w.window));
    pump();
    EXPECT_FALSE(v.closed());
    EXPECT_TRUE(saveScreenshot(v.w.window, shot("5-installing")));

    boxes.steps.push_back({"6-installed-note", GTK_RESPONSE_OK});
    release = true;
    for (int i = 0; i < 2000 && !v.closed(); ++i) gtk_main_iteration_do(TRUE);
    EXPECT_TRUE(v.closed());
    ASSERT_EQ(boxes.texts.size(), 3u);
    EXPECT_EQ(boxes.texts[2],
              "Tavro Studio is installed in\n" + d.string() + "\n\nTo launch it, use the applications menu shortcut.");
    EXPECT_TRUE(launched.empty());
  }
  EXPECT_EQ(text(d / "VERSION"), "1");
  EXPECT_TRUE(setup_test::present(m.env.desktopShortcut()));

  // the same installer again: an update, no space warning, Cancel leaves everything as it is
  release = true;
  m.free[d.string()] = uint64_t(5) << 30;
  Wizard w(m.env, ops);
  GtkWizardView v(w, m.env.icons);
  pump();
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(v.w.window))), "Update Tavro Studio");
  EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(v.w.ok))), "Update");
  EXPECT_EQ(labelText(v.w.free), "Will be installed to " + d.string() + " · 5 GB free");
  EXPECT_TRUE(saveScreenshot(v.w.window, shot("7-update-page")));
  // Browse: a folder with other contents gets the studio's own folder inside it
  put(m.tmp / "games/game.bin", "x");
  v.pickFolder = [&] { return (m.tmp / "games").string(); };
  gtk_button_clicked(GTK_BUTTON(v.w.browse));
  EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(v.w.edit))), (m.tmp / "games/Tavro-Studio").string());
  EXPECT_EQ(labelText(v.w.free), "Will be installed to " + (m.tmp / "games/Tavro-Studio").string() + " · 100 GB free");
  gtk_button_clicked(GTK_BUTTON(v.w.cancel));
  EXPECT_TRUE(v.closed());
}

// A folder whose name is not UTF-8 (a disk from another system): GTK is shown valid text, and
// the studio goes into the real folder, not into one named with the replacement character.
TEST_F(GtkWizard, AFolderNameThatIsNotUtf8IsShownMendedAndInstalledToAsItIs) {
  Machine m;
  const fs::path real = m.tmp / "Spiele-\xe4-alt";  // Latin-1 a-umlaut
  fs::create_directories(real);
  m.free[m.tmp.path.string()] = uint64_t(100) << 30;
  std::vector<std::string> installed, launched;
  WizardOps ops = systemOps(m.env);
  ops.missingLibraries = [] { return std::string(); };
  ops.install = [&](const fs::path& dir, bool, const Progress&) {
    installed.push_back(dir.string());
    return tavro::Error{};
  };
  ops.launch = [&](const fs::path& p) { launched.push_back(p.string()); };
  Wizard w(m.env, ops);
  GtkWizardView v(w, m.env.icons);
  pump();
  v.pickFolder = [&] { return real.string(); };
  gtk_button_clicked(GTK_BUTTON(v.w.browse));
  pump();
  const std::string shown = gtk_entry_get_text(GTK_ENTRY(v.w.edit)), line = labelText(v.w.free);
  EXPECT_TRUE(g_utf8_validate(shown.c_str(), -1, nullptr)) << shown;
  EXPECT_EQ(shown, (m.tmp / "Spiele-\xef\xbf\xbd-alt").string());  // empty: taken as it is
  EXPECT_TRUE(g_utf8_validate(line.c_str(), -1, nullptr)) << line;
  EXPECT_NE(line.find("Spiele-\xef\xbf\xbd-alt"), std::string::npos) << line;
  EXPECT_EQ(v.folderText(), real.string());
  gtk_button_clicked(GTK_BUTTON(v.w.ok));
  for (int i = 0; i < 2000 && !v.closed(); ++i) gtk_main_iteration_do(TRUE);
  EXPECT_TRUE(v.closed());
  EXPECT_EQ(installed, std::vector<std::string>{real.string()});
  EXPECT_EQ(launched, installed);
}

// A folder typed over the mended one is the user's own text.
TEST_F(GtkWizard, AFolderTypedOverAMendedOneIsTakenAsTyped) {
  Machine m;
  Wizard w(m.env, systemOps(m.env));
  GtkWizardView v(w, m.env.icons);
  v.setFolderText((m.tmp / "old-\xff").string());
  EXPECT_EQ(v.folderText(), (m.tmp / "old-\xff").string());
  gtk_entry_set_text(GTK_ENTRY(v.w.edit), (m.tmp / "neu").string().c_str());
  EXPECT_EQ(v.folderText(), (m.tmp / "neu").string());
  gtk_button_clicked(GTK_BUTTON(v.w.cancel));
  EXPECT_TRUE(v.closed());
}

// However long the folder, the window keeps its width: the folder gives way in its middle, so the
// free space and the low-space warning after it always show, in either language; the whole line is
// the tooltip. A long status line is cut at its end the same way.
TEST_F(GtkWizard, ALongFolderIsShortenedInItsMiddleAndTheWindowKeepsItsSize) {
  Machine m;
  m.free[m.tmp.path.string()] = uint64_t(5) << 30;
  const std::string tail = "/Tavro-Studio";
  const fs::path shortish = m.tmp / "Studio";  // some 40 characters: enough to widen the window once
  const fs::path long_ = m.tmp / "projects/customers/very-long-client-name-with-details/archive-2026/renders" /
                         "a-folder-whose-name-alone-is-wider-than-the-window-itself-and-then-some";
  struct Case {
    const char* lang;
    std::string before, after;
  } cases[] = {
      {"en", "Will be installed to ", " · 5 GB free — low, about 70 GB needed"},
      {"ru", "Будет установлено в ", " · свободно 5 ГБ — мало, нужно около 70 ГБ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    tavro::setLang(c.lang);
    Wizard w(m.env, systemOps(m.env));
    GtkWizardView v(w, m.env.icons);
    for (const fs::path& dir : {shortish, long_}) {
      SCOPED_TRACE(dir.string());
      const std::string folder = (dir / tail.substr(1)).string();
      gtk_entry_set_text(GTK_ENTRY(v.w.edit), folder.c_str());
      pump();
      EXPECT_EQ(gtk_widget_get_allocated_width(v.w.window), 580);
      EXPECT_EQ(gtk_widget_get_allocated_width(v.w.free), 532);
      const std::string line = labelText(v.w.free), whole = c.before + folder + c.after;
      gchar* tip = gtk_widget_get_tooltip_text(v.w.free);
      EXPECT_EQ(std::string(tip ? tip : ""), whole);
      g_free(tip);
      EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(v.w.free)))) << "the end shows: " << line;
      ASSERT_EQ(line.rfind(c.before, 0), 0u) << line;
      ASSERT_GE(line.size(), c.after.size());
      EXPECT_EQ(line.substr(line.size() - c.after.size()), c.after) << line;
      if (dir == long_) {
        // the start of the folder and its end stay, the middle gives way
        EXPECT_NE(line.find(c.before + m.tmp.path.string().substr(0, 4)), std::string::npos) << line;
        EXPECT_NE(line.find("…"), std::string::npos) << line;
        EXPECT_NE(line.find("-Studio" + c.after), std::string::npos) << line;
        EXPECT_TRUE(saveScreenshot(v.w.window, shot(std::string("8-long-folder-") + c.lang)));
      }
    }
    const std::string failure(400, 'x');
    v.setStatus("Could not write " + failure);
    pump();
    EXPECT_EQ(gtk_widget_get_allocated_width(v.w.window), 580) << "a long status line keeps the width too";
    gtk_button_clicked(GTK_BUTTON(v.w.cancel));
    EXPECT_TRUE(v.closed());
  }
  useEnglish();
}
