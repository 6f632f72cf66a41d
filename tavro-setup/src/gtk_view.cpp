#include "gtk_view.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "setup.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro::setup {

bool gtkOpen() {
  // the window class and the Wayland app id come from the program name; without argv GTK has none
  g_set_prgname(windowClass);
  return gtk_init_check(nullptr, nullptr);
}

// The window's own icons, so it has one before any is installed in the icon theme.
static void setIcons(GtkWindow* win, std::string_view iconsZip) {
  GList* list = nullptr;
  for (const ProgramIcon& icon : programIcons(iconsZip)) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) break;
    // a failed write has closed the loader already
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()), icon.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr))
      if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) list = g_list_append(list, g_object_ref(p));
    g_object_unref(loader);
  }
  if (list) gtk_window_set_icon_list(win, list);
  g_list_free_full(list, g_object_unref);
}

// ---- the window

// GTK takes UTF-8 only, and the folder and version texts are bytes from the disk
static std::string markupEscape(const std::string& s) {
  gchar* e = g_markup_escape_text(validUtf8(s).c_str(), -1);
  std::string out = e;
  g_free(e);
  return out;
}

// Breaks the text into lines no wider than width, measured in the label's own font. The first
// word of a line is never measured, so one long word stays whole.
static std::string wrap(GtkWidget* label, const std::string& text, int width) {
  auto wide = [&](const std::string& line) {
    PangoLayout* l = gtk_widget_create_pango_layout(label, line.c_str());
    int w = 0, h = 0;
    pango_layout_get_pixel_size(l, &w, &h);
    g_object_unref(l);
    return w > width - 4;
  };
  std::string out, line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t a = text.find_first_not_of(" \t\r\n", pos);
    if (a == std::string::npos) break;
    size_t b = text.find_first_of(" \t\r\n", a);
    std::string word = text.substr(a, b == std::string::npos ? std::string::npos : b - a);
    pos = b == std::string::npos ? text.size() : b;
    if (line.empty()) line = word;
    else if (wide(line + " " + word)) {
      out += (out.empty() ? "" : "\n") + line;
      line = word;
    } else {
      line += " " + word;
    }
  }
  if (!line.empty()) out += (out.empty() ? "" : "\n") + line;
  return out;
}

static GtkWidget* place(GtkWidget* fixed, GtkWidget* w, int x, int y, int width, int height) {
  gtk_widget_set_size_request(w, width, height);
  gtk_fixed_put(GTK_FIXED(fixed), w, x, y);
  return w;
}

static GtkWidget* label(const std::string& text) {
  GtkWidget* l = gtk_label_new(validUtf8(text).c_str());
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_yalign(GTK_LABEL(l), 0);
  return l;
}

// A one-line label whose text, however long, never widens the fixed window: its width is the
// one placed (a cut end shows "…"; the whole text is its tooltip).
static GtkWidget* lineLabel() {
  GtkWidget* l = label("");
  gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(l), 1);
  return l;
}

static int markupWidth(GtkWidget* label, const std::string& markup) {
  PangoLayout* l = gtk_widget_create_pango_layout(label, nullptr);
  pango_layout_set_markup(l, markup.c_str(), -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(l, &w, &h);
  g_object_unref(l);
  return w;
}

// The markup that make(part) gives for part shortened in its middle ("/home/…o/Studio") as
// little as the width needs, measured in the label's own font. part is valid UTF-8.
static std::string fitMiddle(GtkWidget* label, const std::string& part, int width,
                             const std::function<std::string(const std::string&)>& make) {
  std::string whole = make(part);
  if (markupWidth(label, whole) <= width) return whole;
  std::vector<size_t> starts;  // of each character
  for (const char* c = part.c_str(); *c; c = g_utf8_next_char(c)) starts.push_back(static_cast<size_t>(c - part.c_str()));
  auto kept = [&](size_t n) {  // n characters kept, a third at the front: the end names the folder itself
    size_t head = n / 3, tail = n - head;
    return part.substr(0, starts[head]) + "…" + (tail ? part.substr(starts[starts.size() - tail]) : "");
  };
  size_t lo = 0, hi = starts.size() - 1;  // the most characters that fit, by halving
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (markupWidth(label, make(kept(mid))) <= width) lo = mid;
    else hi = mid - 1;
  }
  return make(kept(lo));
}

GtkWizardView::GtkWizardView(Wizard& wiz, std::string_view iconsZip) : wiz_(wiz) {
  wiz_.attach(*this);
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  dialogs_ = std::make_unique<platform::GtkDialogs>(nullptr, GTK_WINDOW(w.window));
  GtkWindow* win = GTK_WINDOW(w.window);
  gtk_window_set_title(win, validUtf8(wiz_.title()).c_str());
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(win, iconName);
  setIcons(win, iconsZip);
  // a normal window keeps its minimise button (a dialog's has none); not resizable, so no maximise
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NORMAL);
  // white behind everything, the text at 9 points; the heading sets its own size
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "window.tavro-setup { background-color: #ffffff; }\n"
                                  "window.tavro-setup * { font-size: 9pt; }\n",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(w.window), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(gtk_widget_get_style_context(w.window), "tavro-setup");
  g_object_unref(css);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, 580, 372);
  gtk_container_add(GTK_CONTAINER(w.window), fixed);

  w.heading = place(fixed, label(""), 24, 20, 532, 30);
  gtk_label_set_markup(GTK_LABEL(w.heading),
                       ("<span weight=\"600\" size=\"13312\">" + markupEscape(wiz_.heading()) + "</span>").c_str());
  w.description = place(fixed, label(""), 24, 58, 532, 60);
  gtk_label_set_text(GTK_LABEL(w.description), wrap(w.description, validUtf8(wiz_.description()), 532).c_str());
  place(fixed, label(T("Папка установки:")), 24, 128, 532, 20);
  w.edit = place(fixed, gtk_entry_new(), 24, 150, 420, 26);
  setFolderText(wiz_.initialFolder());
  gtk_entry_set_activates_default(GTK_ENTRY(w.edit), TRUE);
  w.browse = place(fixed, gtk_button_new_with_label(T("Обзор…").c_str()), 452, 149, 104, 28);
  w.free = place(fixed, lineLabel(), 24, 182, 532, 20);
  w.desktop = place(fixed, gtk_check_button_new_with_label(T("Ярлык на рабочем столе").c_str()), 24, 212, 300, 24);
  w.start = place(fixed,
                  gtk_check_button_new_with_label((T("Запустить ") + appName + T(" после установки")).c_str()), 24,
                  238, 400, 24);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.desktop), TRUE);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.start), TRUE);
  w.state = place(fixed, lineLabel(), 24, 276, 532, 20);
  w.bar = place(fixed, gtk_progress_bar_new(), 24, 298, 532, 14);
  gtk_widget_set_no_show_all(w.bar, TRUE);
  w.ok = place(fixed, gtk_button_new_with_label(validUtf8(wiz_.mainButton()).c_str()), 332, 326, 108, 30);
  w.cancel = place(fixed, gtk_button_new_with_label(T("Отмена").c_str()), 448, 326, 108, 30);
  gtk_widget_set_can_default(w.ok, TRUE);
  gtk_window_set_default(win, w.ok);

  g_signal_connect(w.edit, "changed", G_CALLBACK(+[](GtkEditable*, gpointer p) {
                     static_cast<GtkWizardView*>(p)->wiz_.folderChanged();
                   }), this);
  g_signal_connect(w.browse, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     static_cast<GtkWizardView*>(p)->browse();
                   }), this);
  g_signal_connect(w.ok, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     static_cast<GtkWizardView*>(p)->wiz_.begin();
                   }), this);
  g_signal_connect(w.cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     auto* v = static_cast<GtkWizardView*>(p);
                     if (v->wiz_.closeRequested()) v->close();
                   }), this);
  // the close button and Escape close only while nothing is being installed
  g_signal_connect(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     auto* v = static_cast<GtkWizardView*>(p);
                     if (v->wiz_.closeRequested()) v->close();
                     return TRUE;
                   }), this);
  g_signal_connect(w.window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer p) -> gboolean {
                     auto* v = static_cast<GtkWizardView*>(p);
                     if (e->keyval != GDK_KEY_Escape) return FALSE;
                     if (v->wiz_.closeRequested()) v->close();
                     return TRUE;
                   }), this);
  gtk_widget_show_all(w.window);
  wiz_.folderChanged();
  gtk_widget_grab_focus(w.ok);
}

GtkWizardView::~GtkWizardView() {
  if (!closed_) gtk_widget_destroy(w.window);
}

void GtkWizardView::run() {
  if (!closed_) gtk_main();
}

void GtkWizardView::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT,
                  [](gpointer p) -> gboolean {
                    (*static_cast<std::function<void()>*>(p))();
                    return G_SOURCE_REMOVE;
                  },
                  new std::function<void()>(std::move(fn)),
                  [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The field shows a folder whose name is not UTF-8 with U+FFFD in it; while the field still
// shows just that, the folder meant is the real one, byte for byte. A typed change is the user's.
std::string GtkWizardView::folderText() const {
  std::string shown = gtk_entry_get_text(GTK_ENTRY(w.edit));
  return shown == shownFolder_ ? realFolder_ : shown;
}
void GtkWizardView::setFolderText(const std::string& folder) {
  realFolder_ = folder;
  shownFolder_ = validUtf8(folder);
  gtk_entry_set_text(GTK_ENTRY(w.edit), shownFolder_.c_str());
}

// A long folder is shortened in its middle, so the free space and the warning after it always show.
void GtkWizardView::setFreeLine(const std::string& text, bool warning, const std::string& folder) {
  warning_ = warning;
  std::string line = validUtf8(text), part = validUtf8(folder);
  size_t at = part.empty() ? std::string::npos : line.find(part);
  auto make = [&](const std::string& shown) {
    std::string m = markupEscape(at == std::string::npos ? line : line.substr(0, at) + shown + line.substr(at + part.size()));
    return warning ? "<span foreground=\"#C06000\">" + m + "</span>" : m;
  };
  // a little short of the label's width: the ellipsis of a cut end never appears
  std::string m = at == std::string::npos ? make(part) : fitMiddle(w.free, part, 528, make);
  gtk_label_set_markup(GTK_LABEL(w.free), m.c_str());
  gtk_widget_set_tooltip_text(w.free, line.c_str());
}

void GtkWizardView::setStatus(const std::string& text) {
  std::string line = validUtf8(text);
  gtk_label_set_text(GTK_LABEL(w.state), line.c_str());
  gtk_widget_set_tooltip_text(w.state, line.empty() ? nullptr : line.c_str());
}

void GtkWizardView::setBusy(bool busy) {
  for (GtkWidget* c : {w.edit, w.browse, w.desktop, w.start, w.ok, w.cancel}) gtk_widget_set_sensitive(c, !busy);
}

void GtkWizardView::showProgress() { gtk_widget_show(w.bar); }

void GtkWizardView::setProgress(size_t index, size_t count) {
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.bar),
                                count ? static_cast<double>(index) / static_cast<double>(count) : 0.0);
}

bool GtkWizardView::desktopChecked() const { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w.desktop)); }
bool GtkWizardView::startChecked() const { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w.start)); }

void GtkWizardView::close() {
  if (closed_) return;
  closed_ = true;
  gtk_widget_destroy(w.window);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkWizardView::browse() {
  std::string picked;
  if (pickFolder) {
    picked = pickFolder();
  } else {
    GtkWidget* d = gtk_file_chooser_dialog_new((T("Куда установить ") + appName + "?").c_str(), GTK_WINDOW(w.window),
                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, T("Отмена").c_str(),
                                               GTK_RESPONSE_CANCEL, T("Выбрать").c_str(), GTK_RESPONSE_ACCEPT,
                                               nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), wiz_.pickerStart().c_str());
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
        picked = f;
        g_free(f);
      }
    }
    gtk_widget_destroy(d);
  }
  wiz_.browsed(picked);
}

bool saveScreenshot(GtkWidget* window, const std::string& path) {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // a window the frame clock has not laid out again (no window manager answers under a virtual
  // display) would draw nothing: lay it out now
  if (GTK_IS_CONTAINER(window)) gtk_container_check_resize(GTK_CONTAINER(window));
  int wd = gtk_widget_get_allocated_width(window), ht = gtk_widget_get_allocated_height(window);
  if (wd <= 1 || ht <= 1) return false;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, wd, ht);
  cairo_t* cr = cairo_create(s);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace tavro::setup
