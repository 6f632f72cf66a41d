#include "services/runtimes.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "services/estimate.hpp"
#include "services/toolenv.hpp"
#include "services/toolrun.hpp"
#include "tavro/archive.hpp"
#include "tavro/digest.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/gittree.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/safepath.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

bool isHex(const std::string& s, size_t digits) {
  return s.size() == digits &&
         std::all_of(s.begin(), s.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

bool isHexDigest(const std::string& s) { return isHex(s, 64); }

// The host of an address, without user, port or path.
std::string hostOf(const std::string& url) {
  auto at = url.find("://");
  if (at == std::string::npos) return "";
  std::string rest = url.substr(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto u = rest.rfind('@'); u != std::string::npos) rest = rest.substr(u + 1);
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

bool trustedForSums(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return true;
  std::string h = hostOf(url);
  return url.rfind("http://", 0) == 0 && (h == "127.0.0.1" || h == "localhost" || h == "::1");
}

// Downloads url to archive, shown as progress under name (also tells each report),
// and checks it against the expected digest; a mismatch deletes the archive. With no
// digest the caller checks what it unpacks, and an archive left by an earlier run is
// fetched anew. The progress stays shown: the caller ends it.
Error fetchChecked(InstallContext& c, const std::string& name, const std::string& url, const fs::path& archive,
                   const std::string& expected, const std::function<void(int64_t, int64_t)>& also = nullptr) {
  // an archive left by an earlier run counts only when its digest holds
  if (pathExists(archive)) {
    auto had = fileSHA256(archive);
    if (!had.err && had.value == expected) return {};
    std::error_code ec;
    fs::remove(archive, ec);
  }
  DownloadOptions opt = c.dl;
  opt.sha256 = expected;  // checked before the rename: a wrong file never takes the archive's name
  Error e = download(
      url, archive, "",
      [&](int64_t done, int64_t total) {
        c.progress.dlUpdate(name, done, total);
        if (also) also(done, total);
      },
      opt);
  if (e.is(errDigestMismatch())) return Error::make(T("контрольная сумма не совпала (файл повреждён при скачивании)"));
  return e;
}

// The state forgets a component at once, on disk too, before its files are replaced: a
// failure or a kill part-way must not leave half a component that counts as installed.
Error forget(InstallContext& c, InstallState& st, const std::string& key) {
  st.m.erase(key);
  st.base.erase(key);  // already gone from the file: setting it again later is a change to save
  if (Error e = updateState(c.p, [&](InstallState& s) { s.m.erase(key); }))
    return errorf(T("не удалось записать состояние установки: %w"), e);
  return {};
}

fs::path runtimeDir(const Paths& p, const std::string& minor) { return p.PythonDir / minor; }

// The version of a package an environment holds, as its dist-info folder names it
// ("2.14.1+rocm7.2" for torch from PyTorch's ROCm index); "" when it holds none.
std::string heldBuild(const fs::path& venv, const std::string& package) {
  std::error_code ec;
  const std::string prefix = package + "-", suffix = ".dist-info";
  for (fs::directory_iterator lib(venv / "lib", ec), end; !ec && lib != end; lib.increment(ec)) {
    fs::path sp = lib->path() / "site-packages";
    std::error_code ec2;
    for (fs::directory_iterator it(sp, ec2), e2; !ec2 && it != e2; it.increment(ec2)) {
      std::string name = it->path().filename().string();
      if (name.size() > prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    }
  }
  return "";
}

void replacing(InstallContext& c, const std::vector<std::string>& services) {
  if (c.replacing) c.replacing(services);
}

}  // namespace

std::string releaseURL(const Config& cfg, const std::string& urlKey, const std::string& versionKey) {
  std::string url = cfg.Get(urlKey);
  const std::string mark = "{version}";
  for (auto at = url.find(mark); at != std::string::npos; at = url.find(mark, at))
    url.replace(at, mark.size(), cfg.Get(versionKey));
  return url;
}

Result<std::string> publishedDigest(HttpClient& http, const std::string& url, const std::string& sumsFile) {
  bool sumsInFolder = !sumsFile.empty();
  std::string name = percentDecode(url.substr(url.rfind('/') + 1));  // "%2B" as release file lists name it
  name = name.substr(0, name.find('?'));
  std::string base = url.substr(0, url.find('?'));
  std::string sumsURL = sumsInFolder ? base.substr(0, base.rfind('/') + 1) + sumsFile : base + ".sha256";
  if (!trustedForSums(sumsURL)) return {{}, Error::make(sumsURL + ": not https")};
  HttpRequest req;
  req.url = sumsURL;
  req.followRedirects = true;
  auto r = http.send(req);
  if (r.err) return {{}, r.err};
  if (r.value.status != 200) return {{}, errorf("GET %s: %d", sumsURL, r.value.status)};
  // lines of "<digest>  <name>" (or "<digest> *<name>"); a lone digest in a companion file
  size_t pos = 0;
  const std::string& body = r.value.body;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    std::string line = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? body.size() : end + 1;
    line = trimEnd(line);
    std::string digest = line.substr(0, line.find_first_of(" \t"));
    if (!isHexDigest(digest)) continue;
    // a digest with blanks or "*" and no name after them names no file: the line is skipped
    size_t at = line.find_first_not_of(" \t*", digest.size());
    if (digest.size() < line.size() && at == std::string::npos) continue;
    std::string file = at == std::string::npos ? "" : line.substr(at);
    if (file.rfind("./", 0) == 0) file.erase(0, 2);
    if (file == name || (!sumsInFolder && file.empty())) return {lower(digest), {}};
  }
  return {{}, errorf("%s: no digest for %s", sumsURL, name)};
}

Error setupUv(InstallContext& c, InstallState& st) {
  const Config& cfg = *c.cfg;
  std::string version = cfg.Get("UV_VERSION");
  if (st.get("uv") != version || !pathExists(c.p.Uv)) {
    std::string url = releaseURL(cfg, "UV_URL", "UV_VERSION");
    auto archivePath = safeJoin(c.p.Tmp, "uv-" + version + ".tar.gz");
    if (archivePath.err) return errorf("UV_VERSION: %w", archivePath.err);
    fs::path archive = archivePath.value;
    Result<std::string> digest{lower(cfg.Get("UV_SHA256")), {}};
    if (digest.value.empty()) digest = publishedDigest(*c.http, url, "");
    if (digest.err)
      return errorf(T("контрольная сумма uv не получена из %s: %w"), url + ".sha256", digest.err);
    Error fetched = fetchChecked(c, "uv " + version, url, archive, digest.value);
    c.progress.dlEnd();
    if (fetched) return fetched;
    if (Error e = forget(c, st, "uv")) return e;
    // the Linux archive keeps uv and uvx below one top folder
    if (Error e = untarGz(archive, c.p.Uv.parent_path(), true)) return e;
    std::error_code ec;
    fs::remove(archive, ec);
    st.m["uv"] = version;
  }
  return installPythons(c, st);
}

Error installPythons(InstallContext& c, InstallState& st) {
  const Config& cfg = *c.cfg;
  std::string joined = cfg.Get("PYTHON_311") + "|" + cfg.Get("PYTHON_311_SHA256") + "|" + cfg.Get("PYTHON_312") +
                       "|" + cfg.Get("PYTHON_312_SHA256");
  const char* py = platformNames().runtimePython;
  if (st.get("python") == joined && pathExists(runtimeDir(c.p, "3.11") / py) &&
      pathExists(runtimeDir(c.p, "3.12") / py))
    return {};
  for (const char* minor : {"3.11", "3.12"}) {
    std::string key = std::string("PYTHON_") + (std::string(minor) == "3.11" ? "311" : "312");
    // the runtimes are replaced inside: unrecorded until both are whole
    auto unrecord = [&] { return forget(c, st, "python"); };
    if (Error e = installPython(c, minor, cfg.Get(key + "_URL"), cfg.Get(key + "_SHA256"), unrecord)) return e;
  }
  st.m["python"] = joined;
  return {};
}

Error installPython(InstallContext& c, const std::string& minor, const std::string& url, const std::string& pinned,
                    const std::function<Error()>& beforeReplacing) {
  std::string bare = minor.substr(0, 1) + minor.substr(2);
  if (url.empty()) return errorf("PYTHON_%s is not set in versions.env", bare);
  std::string expected = lower(pinned);
  if (expected.empty()) {
    // no pin: the release's own list of digests, never an unchecked archive
    auto d = publishedDigest(*c.http, url, "SHA256SUMS");
    if (d.err) return errorf(T("контрольная сумма PYTHON_%s не задана в versions.env и не получена: %w"), bare, d.err);
    expected = d.value;
  }
  fs::path archive = c.p.Tmp / ("cpython-" + minor + ".tar.gz");
  Error fetched = fetchChecked(c, "Python " + minor, url, archive, expected);
  c.progress.dlEnd();
  if (fetched) return fetched;
  fs::path dir = runtimeDir(c.p, minor);
  // the environments run on these interpreters
  replacing(c, {"comfyui", "openwebui"});
  if (beforeReplacing)
    if (Error e = beforeReplacing()) return e;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Error::make("remove " + dir.string() + ": " + ec.message());
  fs::create_directories(dir, ec);
  if (ec) return Error::make("mkdir " + dir.string() + ": " + ec.message());
  if (Error e = untarGz(archive, dir, true)) {
    fs::remove_all(dir, ec);
    return e;
  }
  fs::remove(archive, ec);
  if (pathExists(dir / platformNames().runtimePython)) return {};
  fs::remove_all(dir, ec);
  return errorf(T("в архиве Python нет %s"), std::string(platformNames().runtimePython));
}

namespace {

// The 3D tool works without its face detector (it finds no face): a detector that cannot
// be had is told in the log and fetched again at the next start, never a failed step.
Error faceModel(InstallContext& c) {
  if (Error e = layFaceModel(c); e && c.log) c.log->printf("face detector not laid: %v", e);
  return {};
}

// One checked Ollama archive unpacked over runtime/ollama; the digest is pinned or published.
// replaceOld: the build in runtime/ollama goes only once the new archive is here and checked.
Error ollamaArchive(InstallContext& c, InstallState& st, const std::string& name, const std::string& url,
                    const std::string& pinned, const fs::path& archive, bool percentStep, bool replaceOld) {
  std::string expected = lower(pinned);
  if (expected.empty()) {
    auto d = publishedDigest(*c.http, url, "sha256sum.txt");
    if (d.err) return errorf(T("контрольная сумма %s не задана в versions.env и не получена: %w"), name, d.err);
    expected = d.value;
  }
  Error e = fetchChecked(c, name, url, archive, expected, [&](int64_t done, int64_t total) {
    if (percentStep && total > 0 && c.step) c.step(format("Ollama %d%%", wholePercent(done, total)));
  });
  // the ROCm build's progress ends with its download; the plain build's stays through the unpacking
  if (e || !percentStep) c.progress.dlEnd();
  if (e) return e;
  replacing(c, {"ollama"});
  if (replaceOld) {
    // unrecorded until every archive is unpacked: on AMD the plain build alone is no install
    if (Error f = forget(c, st, "ollama")) {
      c.progress.dlEnd();
      return f;
    }
    std::error_code ec;
    fs::remove_all(c.p.OllamaDir, ec);
    if (ec) {
      c.progress.dlEnd();
      return Error::make("remove " + c.p.OllamaDir.string() + ": " + ec.message());
    }
  }
  // the Linux archives keep their folder levels: bin/ollama and lib/ollama
  e = untarGz(archive, c.p.OllamaDir, false);
  c.progress.dlEnd();
  if (e) return e;
  std::error_code ec;
  fs::remove(archive, ec);
  return {};
}

}  // namespace

Error setupOllama(InstallContext& c, InstallState& st) {
  const Config& cfg = *c.cfg;
  std::string version = cfg.Get("OLLAMA_VERSION");
  bool amd = c.vendor == "amd";
  std::string want = version + (amd ? "+rocm" : "");
  if (st.get("ollama") == want && pathExists(c.p.OllamaExe)) return {};
  auto base = safeJoin(c.p.Tmp, "ollama-" + version + ".tar.zst");
  auto rocm = safeJoin(c.p.Tmp, "ollama-" + version + "-rocm.tar.zst");
  if (base.err || rocm.err) return errorf("OLLAMA_VERSION: %w", base.err ? base.err : rocm.err);
  if (Error e = ollamaArchive(c, st, "Ollama " + version, releaseURL(cfg, "OLLAMA_URL", "OLLAMA_VERSION"),
                              cfg.Get("OLLAMA_SHA256"), base.value, true, true))
    return e;
  if (amd)
    if (Error e = ollamaArchive(c, st, "Ollama ROCm " + version, releaseURL(cfg, "OLLAMA_ROCM_URL", "OLLAMA_VERSION"),
                                cfg.Get("OLLAMA_ROCM_SHA256"), rocm.value, false, false))
      return e;
  st.m["ollama"] = want;
  return {};
}

TorchSpec torchSpec(const Config& cfg, const std::string& vendor) {
  TorchSpec t;
  if (vendor == "amd") {
    t.packages = cfg.Get("TORCH_ROCM_PACKAGES");
    // on Linux the ROCm wheels come from PyTorch's own index
    t.index = cfg.Get("TORCH_ROCM_INDEX");
    t.expectedMiB = 6000;
    t.label = "PyTorch ROCm";
  } else {
    t.packages = cfg.Get("TORCH_PACKAGES");
    t.index = cfg.Get("TORCH_INDEX");
    t.expectedMiB = 3700;
    t.cachePattern = {"wheels-v*", "index", "*", "torch"};
    t.label = "PyTorch";
  }
  t.depKey = cfg.Get("COMFYUI_REF") + "|" + t.packages + "|" + t.index;
  return t;
}

bool isROCmDeps(const std::string& key) { return lower(key).find("rocm") != std::string::npos; }

std::string depIndex(const std::string& key) {
  auto bar = key.rfind('|');
  return bar == std::string::npos ? "" : key.substr(bar + 1);
}

std::string packageName(const std::string& spec) {
  std::string s = spec;
  // a wheel's address or path: its file name begins with the name ("torch-2.9.1+rocm...whl")
  if (auto slash = s.find_last_of('/'); slash != std::string::npos) {
    s = s.substr(slash + 1);
    auto dash = s.find('-');
    return dash == std::string::npos ? "" : s.substr(0, dash);
  }
  size_t end = 0;
  auto nameChar = [](unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.'; };
  while (end < s.size() && nameChar(static_cast<unsigned char>(s[end]))) ++end;
  return s.substr(0, end);
}

namespace {

// pip's names match whatever their case and separators
bool samePackage(const std::string& a, const std::string& b) {
  auto norm = [](std::string s) {
    for (char& ch : s)
      if (ch == '_' || ch == '.') ch = '-';
    return lower(s);
  };
  return !a.empty() && norm(a) == norm(b);
}

// the package names of a requirements file; option lines ("-r", "--index-url") name none
std::vector<std::string> requirementNames(const fs::path& file) {
  std::vector<std::string> out;
  auto text = readFile(file);
  for (size_t at = 0; !text.err && at < text.value.size();) {
    size_t nl = text.value.find('\n', at);
    std::string line = text.value.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.value.size() : nl + 1;
    line = line.substr(0, line.find('#'));
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '-') continue;
    if (std::string name = packageName(line.substr(start)); !name.empty()) out.push_back(name);
  }
  return out;
}

// A git object id: 40 hex digits of SHA-1.
bool isCommitId(const std::string& s) { return isHex(s, 40); }

// A ref as one part of an address path: "/" stays, as GitHub takes branch names with it.
std::string pathEscape(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '/' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      out += hex;
    }
  }
  return out;
}

// The commit a ComfyUI source comes from and the tree id git gives it.
struct GitSource {
  std::string commit, tree;
};

// Which commit ref names now, and its tree, as GitHub's API tells it.
Result<GitSource> askGithub(InstallContext& c, const std::string& ref) {
  std::string url = c.githubApi + "/repos/Comfy-Org/ComfyUI/commits/" + pathEscape(ref);
  // the answer decides which files are accepted: it must come over https
  if (!trustedForSums(url)) return {{}, Error::make(url + ": not https")};
  HttpRequest req;
  req.url = url;
  req.timeout = c.apiTimeout;
  req.followRedirects = true;
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "Tavro-Studio"}};
  auto r = c.http->send(req);
  if (r.err && r.err.is(errTimedOut()))
    return {{}, errorf(T("нет ответа за %g с"), static_cast<double>(c.apiTimeout.count()) / 1000)};
  if (r.err) return {{}, r.err};
  if (!r.value.effectiveUrl.empty() && !trustedForSums(r.value.effectiveUrl))
    return {{}, Error::make(r.value.effectiveUrl + ": not https")};
  auto body = parseJSON(r.value.body, peerJSONValues);
  std::string message = body.err || !body.value.is_object() ? "" : jstr(body.value, "message");
  if (r.value.status != 200) {
    auto left = r.value.headers.find("x-ratelimit-remaining");
    bool limited = r.value.status == 429 || (r.value.status == 403 && ((left != r.value.headers.end() && left->second == "0") ||
                                                                      lower(message).find("rate limit") != std::string::npos));
    if (limited)
      return {{}, errorf(T("GitHub ответил %d: лимит запросов к API исчерпан; повторите позже или задайте "
                           "COMFYUI_COMMIT и COMFYUI_TREE в versions.env"),
                         r.value.status)};
    return {{}, errorf("GET %s: %d %s", url, r.value.status, message)};
  }
  GitSource got;
  if (!body.err && body.value.is_object()) {
    got.commit = lower(jstr(body.value, "sha"));
    if (const json* commit = jfind(body.value, "commit"); commit && commit->is_object())
      if (const json* tree = jfind(*commit, "tree"); tree && tree->is_object()) got.tree = lower(jstr(*tree, "sha"));
  }
  if (!isCommitId(got.commit) || !isCommitId(got.tree))
    return {{}, Error::make(T("в ответе нет id коммита и его дерева"))};
  return {got, {}};
}

// Whether a .gitattributes below dir asks git archive to leave files out or rewrite them:
// such an archive differs from its commit's tree by design.
bool exportRewrites(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".gitattributes" || !it->is_regular_file(ec)) continue;
    auto text = readFile(it->path());
    if (!text.err && (text.value.find("export-ignore") != std::string::npos ||
                      text.value.find("export-subst") != std::string::npos))
      return true;
  }
  return false;
}

// Fetches the source archive, unpacks it beside runtime/ComfyUI and puts it in its place
// only once it passes its check; on any failure the installed source stays as it was.
Error comfySource(InstallContext& c, const std::string& ref) {
  const Config& cfg = *c.cfg;
  std::string sha = lower(cfg.Get("COMFYUI_SHA256"));
  GitSource want{lower(cfg.Get("COMFYUI_COMMIT")), lower(cfg.Get("COMFYUI_TREE"))};
  for (auto [key, value] : {std::pair{"COMFYUI_COMMIT", want.commit}, std::pair{"COMFYUI_TREE", want.tree}})
    if (!value.empty() && !isCommitId(value)) return errorf(T("%s в versions.env — не 40 шестнадцатеричных цифр"), key);
  if (want.tree.empty() && sha.empty()) {
    std::string asked = want.commit.empty() ? ref : want.commit;
    auto got = askGithub(c, asked);
    if (!got.err && !want.commit.empty() && got.value.commit != want.commit)
      got.err = errorf(T("в ответе коммит %s вместо %s"), got.value.commit, want.commit);
    if (got.err) return errorf(T("не удалось узнать коммит ComfyUI %s у API GitHub: %w"), asked, got.err);
    want = got.value;
  }
  // by the commit where one is known: a tag can move between the question and the download
  std::string url = releaseURL(cfg, "COMFYUI_URL", "COMFYUI_REF");
  const std::string mark = "{commit}";
  for (auto at = url.find(mark); at != std::string::npos; at = url.find(mark, at))
    url.replace(at, mark.size(), want.commit.empty() ? ref : want.commit);
  std::string file = url.substr(0, url.find_first_of("?#"));
  bool zip = file.size() > 4 && lower(file.substr(file.size() - 4)) == ".zip";
  auto archivePath = safeJoin(c.p.Tmp, "comfyui-" + ref + (zip ? ".zip" : ".tar.gz"));
  if (archivePath.err) return errorf("COMFYUI_REF: %w", archivePath.err);
  fs::path archive = archivePath.value;
  Error fetched = fetchChecked(c, "ComfyUI " + ref, url, archive, sha);
  c.progress.dlEnd();
  if (fetched) return fetched;

  fs::path staging = c.p.ComfyDir;
  staging += ".new";
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return Error::make("remove " + staging.string() + ": " + ec.message());
  // the tar form keeps links and executable bits, which the tree id counts
  Error e = zip ? unzip(archive, staging, true) : untarGz(archive, staging, true);
  fs::remove(archive, ec);
  if (!e && !want.tree.empty()) {
    auto got = gitTreeId(staging);
    if (got.err) {
      e = got.err;
    } else if (got.value != want.tree) {
      std::string commit = want.commit.empty() ? ref : want.commit;
      e = exportRewrites(staging)
              ? errorf(T("архив ComfyUI не может совпасть с коммитом %s: в .gitattributes есть export-ignore или "
                         "export-subst, и архив отличается от дерева коммита (дерево архива %s, должно быть %s); "
                         "ничего не заменено"),
                       commit, got.value, want.tree)
              : errorf(T("архив ComfyUI не совпал с коммитом %s: дерево архива %s, должно быть %s; ничего не заменено"),
                       commit, got.value, want.tree);
    }
  }
  if (!e) {
    replacing(c, {"comfyui"});
    e = swapInto(staging, c.p.ComfyDir);
  }
  // the staging folder now holds the old source, or the refused one
  fs::remove_all(staging, ec);
  return e;
}

}  // namespace
std::string comfyDepsProgress() { return T("Зависимости ComfyUI"); }

Error setupComfy(InstallContext& c, InstallState& st) {
  const Config& cfg = *c.cfg;
  std::string ref = cfg.Get("COMFYUI_REF");
  std::vector<std::string> env = toolEnv(c.p, cfg);
  std::error_code ec;
  std::string installed = st.get("comfyui_deps");  // before a new source forgets it
  if (st.get("comfyui") != ref || !pathExists(c.p.ComfyDir / "main.py")) {
    if (Error e = comfySource(c, ref)) return e;
    st.m["comfyui"] = ref;
    st.m.erase("comfyui_deps");
  }
  TorchSpec t = torchSpec(cfg, c.vendor);
  fs::path venv = c.p.ComfyPy.parent_path().parent_path();
  // the build the environment holds tells its vendor, also once a repair erased the record
  std::string held = heldBuild(venv, "torch");
  bool knownVendor = !held.empty() || !installed.empty();
  bool vendorChange = knownVendor && isROCmDeps(held.empty() ? installed : held) != isROCmDeps(t.depKey);
  if (vendorChange && c.log) c.log->printf("PyTorch for another graphics card vendor: recreating %s", venv.string());
  bool fresh = vendorChange || !venvHealthy(c.p.ComfyPy);
  if (fresh) {
    replacing(c, {"comfyui"});
    // unrecorded before it goes: half a removed environment may still start
    if (Error e = forget(c, st, "comfyui_deps")) return e;
    fs::remove_all(venv, ec);
    auto py = pythonForVenv(c.p, "3.12");
    if (py.err) return py.err;
    if (Error e = run(c.p, env, c.p.Uv.string(), {"venv", "--python", py.value.string(), venv.string()})) return e;
  }
  if (st.get("comfyui_deps") != t.depKey) {
    replacing(c, {"comfyui"});
    if (c.step) c.step(T("PyTorch (~3 ГБ)"));
    std::vector<std::string> args{"pip", "install", "--link-mode", "copy", "--python", c.p.ComfyPy.string()};
    // nothing recorded in an environment kept from before (a repair, a cut install): what it
    // holds is of unknown state, and uv keeps a package already at its pin, damaged or not
    bool again = installed.empty() && !fresh;
    if (again) args.push_back("--reinstall");
    std::vector<std::string> specs;
    std::string word;
    for (char ch : t.packages + " ") {
      if (std::isspace(static_cast<unsigned char>(ch))) {
        if (!word.empty()) specs.push_back(word);
        word.clear();
      } else {
        word += ch;
      }
    }
    args.insert(args.end(), specs.begin(), specs.end());
    // the same pinned versions from another index (another CUDA or ROCm build) count as met
    // for uv: the build of the new index is put in their place by name
    if (!fresh && !installed.empty() && depIndex(installed) != t.index)
      for (const auto& spec : specs)
        if (std::string name = packageName(spec); !name.empty()) {
          args.push_back("--reinstall-package");
          args.push_back(name);
        }
    if (!t.index.empty()) {
      args.push_back("--index-url");
      args.push_back(t.index);
    }
    auto stop = installProgress(c.progress, *c.dl.clock, c.p.UvCache, {t.label, venv, t.expectedMiB << 20, t.cachePattern});
    Error e = run(c.p, env, c.p.Uv.string(), args);
    stop();
    if (e) return e;
    if (c.step) c.step(T("зависимости ComfyUI"));
    stop = installProgress(c.progress, *c.dl.clock, c.p.UvCache, {comfyDepsProgress(), venv, 600ll << 20, {}});
    std::vector<std::string> reqs{"pip", "install", "--link-mode", "copy", "--python", c.p.ComfyPy.string()};
    fs::path reqFile = c.p.ComfyDir / "requirements.txt";
    // ComfyUI's list names PyTorch unpinned: a --reinstall here would fetch it from the plain
    // index over the pinned build just put in; its other packages are reinstalled by name
    if (again)
      for (const auto& name : requirementNames(reqFile))
        if (std::none_of(specs.begin(), specs.end(),
                         [&](const std::string& spec) { return samePackage(packageName(spec), name); })) {
          reqs.push_back("--reinstall-package");
          reqs.push_back(name);
        }
    reqs.insert(reqs.end(), {"-r", reqFile.string()});
    e = run(c.p, env, c.p.Uv.string(), reqs);
    stop();
    if (e) return e;
    st.m["comfyui_deps"] = t.depKey;
  }
  for (const char* d : {"models", "input", "output", "user", "custom_nodes"}) {
    fs::create_directories(c.p.ComfyData / d, ec);
    if (ec) return Error::make("mkdir " + (c.p.ComfyData / d).string() + ": " + ec.message());
  }
  return {};
}

const char* const webuiExtraPackages = "trimesh scipy networkx pymeshfix fast-simplification manifold3d shapely usd-core pi-heif";
const char* const webuiPinsFile = "openwebui/requirements.txt";

Error setupWebui(InstallContext& c, InstallState& st) {
  const Config& cfg = *c.cfg;
  std::vector<std::string> env = toolEnv(c.p, cfg);
  bool fresh = !venvHealthy(c.p.WebuiPy);
  if (fresh) {
    replacing(c, {"openwebui"});
    if (Error e = forget(c, st, "openwebui")) return e;
    std::error_code ec;
    fs::remove_all(c.p.WebuiVenv, ec);  // a failure shows in the next command
    auto py = pythonForVenv(c.p, "3.11");
    if (py.err) return py.err;
    if (Error e = run(c.p, env, c.p.Uv.string(), {"venv", "--python", py.value.string(), c.p.WebuiVenv.string()}))
      return e;
  }
  std::string version = cfg.Get("OPENWEBUI_VERSION");
  // the extras as pinned: a changed pin installs them again
  std::vector<std::string> extras = webuiExtraArgs(c.p);
  std::string want = version + "|";
  for (size_t i = 0; i < extras.size(); ++i) want += (i ? " " : "") + extras[i];
  bool gone = !pathExists(c.p.WebuiExe);
  if (st.get("openwebui") == want && !gone) return faceModel(c);
  replacing(c, {"openwebui"});
  std::vector<std::string> args{"pip", "install", "--link-mode", "copy", "--python", c.p.WebuiPy.string()};
  // nothing recorded in an environment kept from before (a repair, a cut install): what it
  // holds is of unknown state, and uv keeps a package already at its pin, damaged or not
  if (!fresh && st.get("openwebui").empty()) {
    args.push_back("--reinstall");
  } else if (!fresh && gone) {
    // the program deleted under a package uv still counts as installed
    args.insert(args.end(), {"--reinstall-package", "open-webui"});
  }
  args.push_back("open-webui==" + version);
  args.insert(args.end(), extras.begin(), extras.end());
  auto stop = installProgress(c.progress, *c.dl.clock, c.p.UvCache,
                              {"Open WebUI " + version, c.p.WebuiVenv, 1750ll << 20, {"wheels-v*", "pypi", "open-webui"}});
  Error e = run(c.p, env, c.p.Uv.string(), args);
  stop();
  if (e) return e;
  st.m["openwebui"] = want;
  return faceModel(c);
}

std::vector<std::string> webuiExtraArgs(const Paths& p) {
  // "name==version" lines of the pins shipped beside the tools, by lower-case name
  std::map<std::string, std::string> pins;
  auto text = readFile(p.Root / webuiPinsFile);
  for (size_t at = 0; !text.err && at < text.value.size();) {
    size_t nl = text.value.find('\n', at);
    std::string line = text.value.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.value.size() : nl + 1;
    line = trimEnd(line.substr(0, line.find('#')));
    auto eq = line.find("==");
    if (eq != std::string::npos && eq > 0) pins[lower(line.substr(0, eq))] = line;
  }
  std::vector<std::string> out;
  std::string extra = webuiExtraPackages;
  for (size_t at = 0; at < extra.size();) {
    size_t end = extra.find(' ', at);
    if (end == std::string::npos) end = extra.size();
    std::string name = extra.substr(at, end - at);
    auto pin = pins.find(name);
    out.push_back(pin == pins.end() ? name : pin->second);
    at = end + 1;
  }
  return out;
}

fs::path faceModelPath(const Paths& p) { return p.Root / install_names::faceModel; }

Error layFaceModel(InstallContext& c) {
  fs::path target = faceModelPath(c.p);
  std::string want = lower(c.cfg->Get("FACE_MODEL_SHA256"));
  if (want.empty()) return Error::make(T("FACE_MODEL_SHA256 не задан в versions.env"));
  std::error_code ec;
  if (pathExists(target)) {
    auto have = fileSHA256(target);
    if (!have.err && have.value == want) return {};
    fs::remove(target, ec);  // damaged or of another version: fetched again
  }
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error::make("mkdir " + target.parent_path().string() + ": " + ec.message());
  Error e = fetchChecked(c, "YuNet", c.cfg->Get("FACE_MODEL_URL"), target, want);
  c.progress.dlEnd();
  return e;
}

Result<fs::path> pythonForVenv(const Paths& p, const std::string& minor) {
  fs::path py = runtimeDir(p, minor) / platformNames().runtimePython;
  if (pathExists(py)) return {py, {}};
  return {{}, errorf(T("нет Python %s (%s)"), minor, py.string())};
}

bool venvHealthy(const fs::path& python) {
  if (!pathExists(python)) return false;
  platform::RunOptions opt;
  opt.timeout = std::chrono::seconds(60);
  auto r = platform::runProgram({python.string(), "-c", "import sys"}, opt);
  return r.ok() && r.value.exitCode == 0;
}

}  // namespace tavro
