// Catalog entries of the user's own, made from pasted Hugging Face links.
#include <cstring>
#include <optional>
#include <string_view>

#include "models/custom.hpp"
#include "core/install_state.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

const char* hubHost = "huggingface.co";
const char* hubShort = "hf.co";
const char* hubPage = "https://huggingface.co";

// A piece that is safe to keep in the custom file, a download address and settings.env.
// A file name may hold spaces (it is escaped in the address); owner, repository and revision may not.
bool safeSegment(const std::string& s, bool spaces = false) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':' || (c == ' ' && !spaces) || c == '"' || c == '\'' || c == '`')
      return false;
  return true;
}

// The links are read by hand: a pasted text can be any length, and a backtracking
// matcher recurses once per character of it.

// Cuts s at its first "/": the piece before it (not empty) goes to out.
bool takePiece(std::string_view& s, std::string& out) {
  size_t slash = s.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  out.assign(s.substr(0, slash));
  s.remove_prefix(slash + 1);
  return true;
}

bool dropPrefix(std::string_view& s, std::string_view p) {
  if (!s.starts_with(p)) return false;
  s.remove_prefix(p.size());
  return true;
}

// http(s)://huggingface.co/<owner>/<name>/(resolve|blob)/<rev>/<path>
bool fileLink(std::string_view s, std::string& owner, std::string& name, std::string& rev, std::string& path) {
  if (!dropPrefix(s, "https://huggingface.co/") && !dropPrefix(s, "http://huggingface.co/")) return false;
  std::string mode;
  if (!takePiece(s, owner) || !takePiece(s, name) || !takePiece(s, mode) || (mode != "resolve" && mode != "blob") ||
      !takePiece(s, rev) || s.empty() || s.find_first_of("\r\n") != std::string_view::npos)
    return false;
  path.assign(s);
  return true;
}

// A run of letters, digits, "_", "." and "-" (not empty) at the start of s, taken off it.
bool takeName(std::string_view& s, std::string& out) {
  size_t n = 0;
  auto nameByte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  };
  while (n < s.size() && nameByte(s[n])) ++n;
  if (n == 0) return false;
  out.assign(s.substr(0, n));
  s.remove_prefix(n);
  return true;
}

// <owner>/<name>[:<quant>][/]
bool bareRepoRef(std::string_view s, std::string& owner, std::string& name, std::string& quant) {
  if (!takeName(s, owner) || !dropPrefix(s, "/") || !takeName(s, name)) return false;
  quant.clear();
  if (dropPrefix(s, ":") && !takeName(s, quant)) return false;
  dropPrefix(s, "/");
  return s.empty();
}

// The same after http(s)://huggingface.co/ or hf.co/, or with neither ("hf.co/x" is the repository hf.co/x).
bool repoRef(std::string_view s, std::string& owner, std::string& name, std::string& quant) {
  for (std::string_view host : {"https://huggingface.co/", "http://huggingface.co/", "hf.co/"})
    if (std::string_view rest = s; dropPrefix(rest, host) && bareRepoRef(rest, owner, name, quant)) return true;
  return bareRepoRef(s, owner, name, quant);
}

// The file path of a link as the repository names it: each segment percent-decoded once (a
// copied address writes a space as %20), so that escaping it for the download address gives
// %20 again, never %2520. A decoded segment that is empty, "." or "..", or holds "/", "\\",
// NUL or another control character, is refused: it would name another place.
std::optional<std::string> decodedRepoPath(const std::string& raw) {
  std::string out;
  for (size_t b = 0; b <= raw.size();) {
    size_t e = raw.find('/', b);
    if (e == std::string::npos) e = raw.size();
    std::string seg = percentDecode(std::string_view(raw).substr(b, e - b));
    if (seg.find('/') != std::string::npos || !safeSegment(seg, true)) return std::nullopt;
    out += (out.empty() ? "" : "/") + seg;
    b = e + 1;
  }
  return out;
}

// The quantisation written in a GGUF file name, upper-cased; empty when there is none.
std::string quantOf(const std::string& file) {
  std::string stem = file.substr(0, file.size() - 5);
  size_t b = stem.size();
  while (b > 0 && (std::isalnum(static_cast<unsigned char>(stem[b - 1])) || stem[b - 1] == '_')) --b;
  std::string run = stem.substr(b);
  for (size_t i = 0; i + 1 < run.size(); ++i) {
    if ((run[i] == 'Q' || run[i] == 'q') && std::isdigit(static_cast<unsigned char>(run[i + 1]))) {
      size_t from = i > 0 && (run[i - 1] == 'I' || run[i - 1] == 'i') ? i - 1 : i;
      return upper(run.substr(from));
    }
  }
  std::string u = upper(run);
  for (const char* f : {"BF16", "F16"})
    if (u.size() >= std::strlen(f) && u.compare(u.size() - std::strlen(f), std::string::npos, f) == 0) return f;
  return "";
}

}  // namespace

std::string slug(const std::string& s) {
  std::string out;
  bool dash = false;
  for (char l : lower(s)) {
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += l;
    } else
      dash = true;
  }
  return out;
}

std::string escapePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("-_.~$&+:=@/", c)) out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Error CustomModels::saveCustom(const Catalog& custom, bool llmNull, bool imageNull) {
  ojson doc;
  if (llmNull) doc["llm"] = nullptr;
  else {
    doc["llm"] = ojson::array();
    for (auto& m : custom.LLM) doc["llm"].push_back(encodeCatalogLLM(m));
  }
  if (imageNull) doc["image"] = nullptr;
  else {
    doc["image"] = ojson::array();
    for (auto& m : custom.Image) doc["image"].push_back(encodeCatalogImage(m));
  }
  return writeAtomic(customPath(p_), dumpJSON(doc, 2) + "\n", 0644);
}

std::string CustomModels::nameHolder(const std::string& want) const {
  // names match exactly: two that differ by case are two files
  auto holds = [&](const std::vector<CatalogFile>& files) {
    for (auto& f : files) {
      if (!f.Dest.empty() && lastPathElement(f.Dest) == want) return true;
      for (auto& n : f.Names)
        if (n == want) return true;
    }
    return false;
  };
  Catalog c = catalogs_.catalog();
  for (auto& m : c.Image)
    if (holds(m.allFiles())) return m.Name;
  std::vector<CatalogFile> edit = c.Edit.Files;
  for (auto& [k, f] : c.Edit.Loras) edit.push_back(f);
  if (holds(edit)) return c.Edit.Name;
  for (auto& v : c.Video)
    if (holds(v.Files)) return v.Name;
  for (auto& g : catalogs_.load3D().first)
    for (auto& f : g.allFiles())
      if (lastPathElement(f.Dest) == want) return g.Name;
  if (auto m = loadManifest(p_); m.ok())
    for (auto& e : m.value.ComfyUI)
      if (lastPathElement(e.Dest) == want) return e.Name;
  return "";
}

Result<std::string> CustomModels::AddFromHF(const std::string& input) {
  std::string link = trim(input);
  enum { none, image, gguf, repo } kind = none;
  std::string owner, name, rev, path, quant;
  if (fileLink(link, owner, name, rev, path)) {
    if (lower(path).ends_with(".safetensors")) kind = image;
    else if (lower(path).ends_with(".gguf")) kind = gguf;
  }
  if (kind == none && repoRef(link, owner, name, quant)) kind = repo;
  if (kind == none)
    return {{}, Error::make(T("не понял ссылку: нужна страница GGUF-репозитория, файл .gguf или файл .safetensors с ") +
                            hubHost)};
  bool safe = safeSegment(owner) && safeSegment(name) && (kind == repo || safeSegment(rev)) &&
              (quant.empty() || safeSegment(quant));
  if (safe && kind != repo) {
    auto decoded = decodedRepoPath(path);
    safe = decoded.has_value();
    if (safe) path = *decoded;
  }
  if (!safe) return {{}, Error::make(T("ссылка содержит недопустимые символы или части пути"))};
  std::string repoName = owner + "/" + name;

  std::lock_guard l(mu_);
  Catalog custom;
  bool llmNull = true, imageNull = true;
  if (auto t = readFile(customPath(p_)); t.ok()) {
    auto j = parseJSON(t.value);
    // rewriting a file whose lists could not be read would drop what they hold
    std::string why = j.err ? j.err.message() : catalogShapeFault(j.value);
    if (!why.empty() || decodeCatalog(t.value, custom))
      return {{}, errorf(T("config/custom_models.json повреждён, исправьте или удалите его: %v"),
                         why.empty() ? std::string("not a JSON object") : why)};
    const json* ll = jfind(j.value, "llm", Keys::anyCase);  // as decodeCatalog read them
    const json* il = jfind(j.value, "image", Keys::anyCase);
    llmNull = !ll || ll->is_null();
    imageNull = !il || il->is_null();
  } else if (!t.err.is(errNotExist()) && pathExists(customPath(p_)))
    return {{}, t.err};

  std::string msg;
  if (kind == image) {
    std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // two files of one name would be one file on disk: the second would show as downloaded and
    // load the first one's weights
    if (std::string holder = nameHolder(file); !holder.empty())
      return {{}, errorf(T("файл с именем %s уже есть у модели «%s»: два файла с одним именем студия не различает"),
                         file, holder)};
    CatalogImage e;
    e.ID = "hf-" + slug(repoName + "-" + file);
    // the generator is picked by its id: a second entry of one id would load the first one's file
    for (auto& m : custom.Image)
      if (m.ID == e.ID)
        return {{}, errorf(T("файл %s получил бы обозначение %s, которое уже есть у модели «%s»: выбранной оказалась бы она"),
                           file, e.ID, m.Name)};
    std::string shown = file;
    if (shown.size() > 12 && shown.compare(shown.size() - 12, 12, ".safetensors") == 0) shown.resize(shown.size() - 12);
    e.Name = shown + T(" (свой, SDXL)");
    e.Family = "sdxl";
    e.SizeGB = 7;
    e.Desc = T("Добавлен из Hugging Face: ") + repoName +
             T(". Считается SDXL-чекпоинтом; если это другая архитектура, генерация выдаст ошибку.");
    e.LLMHint = "custom SDXL checkpoint " + file +
                ": use the prompt style described on its model page; natural English with quality words works for most";
    e.Source = std::string(hubPage) + "/" + repoName;
    e.Files.push_back({"ckpt", {file}, "Stable-Diffusion/" + file,
                       std::string(hubPage) + "/" + escapePath(owner) + "/" + escapePath(name) + "/resolve/" +
                           escapePath(rev) + "/" + escapePath(path),
                       0});
    custom.Image.push_back(e);
    imageNull = false;
    msg = T("Добавлен генератор картинок: ") + file + T(". Выберите его в списке и сохраните — файл скачается");
  } else {
    if (kind == gguf) quant = quantOf(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1));
    if (quant.empty()) quant = "Q4_K_M";
    CatalogLLM e;
    e.Tag = std::string(hubShort) + "/" + repoName + ":" + quant;
    // two quantisations of one repository are two models: told apart by id and by name
    e.ID = "hf-" + slug(repoName + "-" + quant);
    e.Name = repoName + " " + quant + T(" (свой)");
    for (auto& m : custom.LLM)
      if (m.Tag == e.Tag || m.ID == e.ID)
        return {{}, errorf(T("эта модель уже добавлена: «%s»"), m.Name)};
    e.Desc = T("Добавлен из Hugging Face, скачается через Ollama (") + quant +
             T("). Проверьте, что в репозитории есть файл с такой квантизацией.");
    e.Source = std::string(hubPage) + "/" + repoName;
    custom.LLM.push_back(e);
    llmNull = false;
    msg = T("Добавлена локальная LLM: ") + e.Tag + T(". Выберите её в списке и сохраните — Ollama скачает");
  }
  return {msg, saveCustom(custom, llmNull, imageNull)};
}

}  // namespace tavro
