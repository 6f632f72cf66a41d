// Catalog entries of the user's own, made from pasted Hugging Face links.
#include <cstring>
#include <regex>

#include "models/custom.hpp"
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
bool safeSegment(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':' || c == ' ' || c == '"' || c == '\'' || c == '`') return false;
  return true;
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

Result<std::string> CustomModels::AddFromHF(const std::string& input) {
  std::string link = trim(input);
  static const std::regex fileLink(R"(^https?://huggingface\.co/([^/]+)/([^/]+)/(resolve|blob)/([^/]+)/(.+)$)");
  static const std::regex repoRef(
      R"(^(?:https?://huggingface\.co/|hf\.co/)?([A-Za-z0-9_.\-]+)/([A-Za-z0-9_.\-]+)(?::([A-Za-z0-9_.\-]+))?/?$)");
  std::smatch m;
  enum { none, image, gguf, repo } kind = none;
  std::string owner, name, rev, path, quant;
  if (std::regex_match(link, m, fileLink)) {
    owner = m[1], name = m[2], rev = m[4], path = m[5];
    if (lower(path).ends_with(".safetensors")) kind = image;
    else if (lower(path).ends_with(".gguf")) kind = gguf;
  }
  if (kind == none && std::regex_match(link, m, repoRef)) {
    owner = m[1], name = m[2], quant = m[3];
    kind = repo;
  }
  if (kind == none)
    return {{}, Error::make(T("не понял ссылку: нужна страница GGUF-репозитория, файл .gguf или файл .safetensors с ") +
                            hubHost)};
  bool safe = safeSegment(owner) && safeSegment(name) && (kind == repo || safeSegment(rev)) &&
              (quant.empty() || safeSegment(quant));
  for (size_t b = 0; safe && kind != repo && b <= path.size();) {
    size_t e = path.find('/', b);
    if (e == std::string::npos) e = path.size();
    safe = safeSegment(path.substr(b, e - b));
    b = e + 1;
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
    const json* ll = jfind(j.value, "llm");
    const json* il = jfind(j.value, "image");
    llmNull = !ll || ll->is_null();
    imageNull = !il || il->is_null();
  } else if (!t.err.is(errNotExist()) && pathExists(customPath(p_)))
    return {{}, t.err};

  std::string msg;
  if (kind == image) {
    std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    CatalogImage e;
    e.ID = "hf-" + slug(repoName + "-" + file);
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
    e.ID = "hf-" + slug(repoName);
    e.Name = repoName + T(" (свой)");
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
