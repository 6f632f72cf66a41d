/*
 * Builds the program, arguments, folder and environment for Ollama, ComfyUI, the chat's Redis and
 * Open WebUI; it returns them as Command values and starts no process itself. Ollama, ComfyUI and
 * Redis begin from toolEnv, and the first two lay their own variables over it with mergeEnv, while
 * the chat server's environment is handed in finished. Two builders touch the disk before they
 * return: comfyCommand writes the model paths file its arguments name, and redisCommand makes its
 * data folder, so both can give an error instead of a command. The socket path given to the Redis
 * server is the one to pass to redisAnswers and redisUrl.
 */
#include "services/cmdlines.hpp"

#include <algorithm>

#include "services/toolenv.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/local_socket.hpp"
#include "tavro/platform/rights.hpp"

namespace tavro {

using namespace std::chrono_literals;

std::map<std::string, std::string> llmPlacementEnv(const std::string& placement) {
  // No card has the index -1, so each GPU back end finds none and the model stays on the
  // processor. One variable per back end is needed, as each reads only its own.
  if (placement == "ram")
    return {{"CUDA_VISIBLE_DEVICES", "-1"},
            {"HIP_VISIBLE_DEVICES", "-1"},
            {"ROCR_VISIBLE_DEVICES", "-1"},
            {"GGML_VK_VISIBLE_DEVICES", "-1"}};
  if (placement == "split") return {{"LLAMA_ARG_FIT_TARGET", "13312"}};
  // "gpu" ends here, and so does any value not known above: no variable is set and Ollama places
  // the model itself.
  return {};
}

bool pcAccess(const Config& cfg) { return cfg.get(settings::PcAccess); }

fs::path modelsDir(const Paths& p, const Config& cfg) { return resolveModelsDir(p, cfg.get(settings::ModelsDir)); }

std::vector<fs::path> extraModelDirs(const Paths& p, const Config& cfg) {
  return resolveExtraModelDirs(p, cfg.get(settings::ModelsDir), cfg.get(settings::ExtraModelsDirs));
}

// A YAML double-quoted scalar: reads back as exactly the text written.
static std::string yamlQuote(const std::string& s) {
  std::string out = "\"";
  // Unsigned on purpose: with a signed char the bytes of a UTF-8 letter would be negative, fall
  // under 0x20 and be escaped as control characters. As it is, bytes from 0x80 up pass through
  // unchanged.
  for (unsigned char c : s) {
    // These two would end the scalar or start an escape, so a folder named a"b is written as
    // "a\"b".
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // A tab becomes \x09: four characters and the closing zero, which fit the eight bytes with
      // room to spare.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Only composes the text and leaves the disk alone; writeModelPaths does the writing. Each root
// folder becomes one section, and all sections list the same kinds and subfolders.
std::string modelPathsText(const fs::path& defaultDir, const fs::path& modelsDir, const std::vector<fs::path>& extra) {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> kinds{
      {"checkpoints", {"Stable-Diffusion", "checkpoints"}},
      {"diffusion_models", {"diffusion_models", "unet", "Stable-Diffusion"}},
      {"loras", {"Lora", "loras", "LyCORIS"}},
      {"vae", {"VAE", "vae"}},
      {"text_encoders", {"text_encoders", "clip"}},
      {"clip_vision", {"clip_vision"}},
      {"upscale_models", {"upscale_models", "ESRGAN", "RealESRGAN"}},
      {"embeddings", {"Embeddings", "embeddings"}},
      {"controlnet", {"controlnet", "model_patches"}},
      {"model_patches", {"model_patches"}},
      {"latent_upscale_models", {"latent_upscale_models"}},
      {"background_removal", {"background_removal"}},
  };
  std::string out =
      "# Written by Tavro Studio on every start from MODELS_DIR and EXTRA_MODELS_DIRS (config/settings.env). Edits "
      "here are overwritten.\n";
  // The "|" opens a YAML block whose lines are the folders, one on each. They must stay indented
  // deeper than the kind's own line (eight spaces against four), or YAML would read them as keys
  // of the section.
  auto section = [&](const std::string& name, const fs::path& base, bool isDefault) {
    out += name + ":\n    base_path: " + yamlQuote(base.string()) + "\n";
    if (isDefault) out += "    is_default: true\n";
    for (auto& [kind, folders] : kinds) {
      out += std::string("    ") + kind + ": |\n";
      for (const char* f : folders) out += std::string("        ") + f + "\n";
    }
  };
  // Exactly one section is marked default, and ComfyUI searches that one's folders first. With
  // both folders the same, "tavro" carries the mark and there is no "downloads"; with the models
  // folder set elsewhere, "tavro" stays listed without the mark and "downloads" carries it.
  bool same = modelsDir.string() == defaultDir.string();
  section("tavro", defaultDir, same);
  if (!same) section("downloads", modelsDir, true);
  // Numbered from 1, so two extra folders give extra1 and extra2; a repeated name would be a
  // duplicate key in the YAML mapping.
  for (size_t i = 0; i < extra.size(); ++i) section("extra" + std::to_string(i + 1), extra[i], false);
  return out;
}

Error writeModelPaths(const Paths& p, const Config& cfg) {
  fs::path models = modelsDir(p, cfg);
  std::error_code ec;
  // Only a folder the settings moved away from the default is made here. When that fails, say for
  // a drive that is not plugged in, the paths file is still written and ComfyUI can still start
  // with the other folders.
  if (models.string() != p.DefaultModel.string()) fs::create_directories(models, ec);  // failure ignored
  std::string text = modelPathsText(p.DefaultModel, models, extraModelDirs(p, cfg));
  // This call sets ec afresh, so the failure ignored above cannot reach the check that follows.
  fs::create_directories(p.ExtraPaths.parent_path(), ec);
  if (ec) return Error::make("mkdir " + p.ExtraPaths.parent_path().string() + ": " + ec.message());
  // Replaced in one step, so a ComfyUI that reads the file meanwhile sees the old text or the new
  // one, not half of it.
  return writeAtomic(p.ExtraPaths, text, 0644);
}

Command ollamaCommand(const Paths& p, const Config& cfg, const Endpoint& at, const OllamaSizing& size) {
  Command c;
  c.program = p.OllamaExe.string();
  c.args = {"serve"};
  c.dir = p.Runtime.string();
  std::map<std::string, std::string> over{
      {"OLLAMA_FLASH_ATTENTION", "1"},
      {"OLLAMA_KV_CACHE_TYPE", "q8_0"},
      {"OLLAMA_MAX_LOADED_MODELS", "1"},
      // no OLLAMA_ORIGINS, and none inherited (toolEnv keeps only the system's variables): Ollama adds it
      // to its own list (every port of localhost, 127.0.0.1 and 0.0.0.0, file:// and app pages), so it
      // could only widen what pages may ask
      {"OLLAMA_HOST", at.hostPort()},
      {"OLLAMA_MODELS", p.OllamaModels.string()},
      {"OLLAMA_CONTEXT_LENGTH", std::to_string(size.ctxLen)},
      {"OLLAMA_KEEP_ALIVE", size.keepAlive},
  };
  // Assigned after the fixed variables, so a placement would win over one of the same name. For
  // "gpu" the loop adds nothing.
  for (auto& [k, v] : llmPlacementEnv(cfg.llmPlacement())) over[k] = v;
  // The map goes over the tool environment, so these values replace whatever toolEnv carries under
  // the same names.
  c.env = mergeEnv(toolEnv(p, cfg), over);
  return c;
}

// An entry directly in the site-packages folder of a virtual environment.
static bool inSitePackages(const fs::path& venv, const std::string& name) {
  std::error_code ec;
  // The interpreter's version is part of the folder name, as in lib/python3.12/site-packages, so
  // each python* folder is tried. When lib cannot be opened the loop has no entries and the answer
  // is false.
  for (auto& e : fs::directory_iterator(venv / "lib", ec)) {
    if (e.path().filename().string().rfind("python", 0) != 0) continue;
    if (pathExists(e.path() / "site-packages" / name)) return true;
  }
  return false;
}

std::map<std::string, std::string> comfyCardEnv(int nvidiaCard, const std::string& comfyArgs) {
  // no card to name, or the user's own --cuda-device: nothing to choose
  if (nvidiaCard < 0) return {};
  // Compared word by word after splitting, so the option counts only as a whole argument. Card 1
  // without it gives CUDA_VISIBLE_DEVICES=1; with it the map stays empty, because hiding the other
  // cards would renumber the one the user's index means.
  for (auto& w : comfyArgWords(comfyArgs))
    if (w == "--cuda-device") return {};
  // CUDA's own order puts the fastest card first; nvidia-smi's index counts in PCI bus order
  return {{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", std::to_string(nvidiaCard)}};
}

Result<Command> comfyCommand(const Paths& p, const Config& cfg, const Endpoint& at, const std::string& vendor,
                             int nvidiaCard) {
  // Comes first because --extra-model-paths-config below names this file; when it cannot be
  // written, no command is returned.
  if (Error e = writeModelPaths(p, cfg)) return {{}, e};
  Command c;
  c.program = p.ComfyPy.string();
  c.dir = p.ComfyDir.string();
  // -s keeps the user's own site-packages out of the interpreter, so packages installed there
  // cannot shadow those of the environment. The port is the endpoint's, and only this machine can
  // connect to 127.0.0.1.
  c.args = {"-s", "main.py", "--listen", "127.0.0.1", "--port", std::to_string(at.port), "--base-directory",
            p.ComfyData.string(), "--extra-model-paths-config", p.ExtraPaths.string(),
            "--disable-auto-launch", "--preview-method", "none"};
  // An empty setting passes no option and leaves the reserve to ComfyUI.
  if (std::string r = cfg.get(settings::ComfyuiReserveVramGb); !r.empty()) {
    c.args.push_back("--reserve-vram");
    c.args.push_back(r);
  }
  std::string extra = cfg.get(settings::ComfyuiArgs);
  // Refused arguments end the build here, before any of them reaches the command line.
  if (Error e = checkComfyArgs(extra)) return {{}, e};
  bool amd = vendor == "amd";
  // A plain search in the text: anything holding "attention", such as --use-split-cross-attention,
  // keeps this default out. ComfyUI takes only one of its cross-attention switches and would stop
  // at two.
  if (amd && extra.find("attention") == std::string::npos) c.args.push_back("--use-pytorch-cross-attention");
  // Added after the studio's own arguments; for an option given twice, ComfyUI's argument parser
  // keeps the later value.
  for (std::string& w : comfyArgWords(extra)) c.args.push_back(std::move(w));
  c.env = toolEnv(p, cfg);
  // a card the user named in the studio's own environment stands
  bool named = std::any_of(c.env.begin(), c.env.end(), [](auto& kv) { return kv.starts_with("CUDA_VISIBLE_DEVICES="); });
  // The test above looks for the name with its "=", so a variable set to nothing also counts as
  // named, while one whose name merely begins the same way does not.
  if (!named) c.env = mergeEnv(c.env, comfyCardEnv(nvidiaCard, extra));
  if (amd) {
    // FAST spares the first use of each convolution MIOpen's long search for the best kernel.
    std::map<std::string, std::string> over{{"MIOPEN_FIND_MODE", "FAST"}};
    // the folder two levels above the interpreter is the environment
    if (inSitePackages(p.ComfyPy.parent_path().parent_path(), "rocm_sdk_libraries_custom"))
      over["ROCM_SDK_TARGET_FAMILY"] = "custom";
    c.env = mergeEnv(c.env, over);
  }
  return {std::move(c), {}};
}

// Open WebUI's own start ("from open_webui import app; app()"), with one door in front of its
// application: a request without the run's key in X-Tavro-Chat-Key gets 403, a socket is
// closed before it opens. The socket's origin check also takes the origin the panel vouched for
// (X-Tavro-Own-Origin), so an address the PC got after the start reaches the chat. Every page on this machine can reach the chat's port and its
// cookies ride along, so only what the panel let through (it adds the key) gets in.
// The real package loads uvicorn as it is imported; without it (no real Open WebUI) there
// is nothing to guard.
const char* const webuiDoor = R"(import contextvars, hmac, importlib, os, sys
import open_webui
panels_origin = contextvars.ContextVar("tavro_panels_origin", default=None)
key = os.environb.pop(b"TAVRO_CHAT_KEY", b"")  # the bytes form: it leaves the text form too
uv = sys.modules.get("uvicorn")
if uv is not None:
    if len(key) < 32:
        sys.exit("TAVRO_CHAT_KEY is missing")
    run = uv.run

    def guarded(target, *args, **kw):
        if isinstance(target, str):
            mod, _, name = target.partition(":")
            target = getattr(importlib.import_module(mod), name)
        inner = target

        async def door(scope, receive, send):
            if scope["type"] in ("http", "websocket"):
                got, own = b"", None
                for k, v in scope.get("headers") or ():
                    if k == b"x-tavro-chat-key":
                        got = v
                    elif k == b"x-tavro-own-origin":
                        own = v.decode("latin-1")
                if not hmac.compare_digest(got, key):
                    if scope["type"] == "websocket":
                        await send({"type": "websocket.close", "code": 1008})
                    else:
                        await send({"type": "http.response.start", "status": 403,
                                    "headers": [(b"content-type", b"text/plain; charset=utf-8")]})
                        await send({"type": "http.response.body", "body": b"forbidden"})
                    return
                mark = panels_origin.set(own)
                try:
                    await inner(scope, receive, send)
                finally:
                    panels_origin.reset(mark)
                return
            await inner(scope, receive, send)

        kw.pop("workers", None)  # one process: an application object runs in one
        next_second_after_revocation()
        revocation_fails_closed()
        answers_in_memory()
        origins_follow_the_panel()
        return run(door, *args, **kw)

    def origins_follow_the_panel():
        # the socket takes the origins of the chat's start, and the origin the panel took as its own
        sio = getattr(sys.modules.get("open_webui.socket.main"), "sio", None)
        server = getattr(sio, "eio", None)
        listed = getattr(server, "cors_allowed_origins", None)
        if not isinstance(listed, (list, tuple)) or "*" in listed:
            return

        def allowed(origin, *_):
            return origin in listed or (origin is not None and origin == panels_origin.get())

        server.cors_allowed_origins = allowed

    def unrecorded(what):
        # a 503 whose detail the chat's page shows, in the chat's language
        from fastapi import HTTPException
        texts = {
            "sign-out": ("Выход не записан: хранилище входов чата (Redis) не отвечает. Вы всё ещё вошли; "
                         "выйдите снова, когда студия снова запущена.",
                         "Sign-out not recorded: the chat's sign-in store (Redis) does not answer. You are "
                         "still signed in; sign out again once the studio runs again."),
            "password": ("Новый пароль сохранён, но прежние входы не завершены: хранилище входов чата (Redis) "
                         "не отвечает. Задайте пароль снова, когда студия снова запущена.",
                         "The new password is saved, but earlier sign-ins were not ended: the chat's sign-in "
                         "store (Redis) does not answer. Set the password again once the studio runs again."),
        }
        ru, en = texts[what]
        english = os.environb.get(b"DEFAULT_LOCALE", b"").startswith(b"en")
        return HTTPException(status_code=503, detail=en if english else ru)

    def revocation_fails_closed():
        # Open WebUI takes a token whose check in its Redis fails ("accepting token"): the ended
        # sign-ins would open again while the Redis is silent. A check that cannot be made refuses,
        # and a sign-out that could not be recorded is an error its caller sees, never a success.
        auth = sys.modules.get("open_webui.utils.auth")
        check = getattr(auth, "is_valid_token", None)
        invalidate = getattr(auth, "invalidate_token", None)
        if check is None or invalidate is None:
            return
        unchecked = contextvars.ContextVar("tavro_revocation_unchecked", default=False)

        class Unchecked(Exception):
            pass

        class Reads:
            # the check's own Redis client, its errors raised past the check's own handler
            def __init__(self, redis):
                self._redis = redis

            async def get(self, *args, **kw):
                try:
                    return await self._redis.get(*args, **kw)
                except Exception as e:
                    raise Unchecked() from e

        async def checked(decoded, redis=None):
            if not redis:
                return await check(decoded, redis)
            try:
                return await check(decoded, Reads(redis))
            except Unchecked:
                unchecked.set(True)
                return False

        async def recorded(request, token):
            # a token it cannot check is one it does not end: that is no sign-out either
            unchecked.set(False)
            try:
                await invalidate(request, token)
            except Exception as e:
                raise unrecorded("sign-out") from e
            if unchecked.get():
                raise unrecorded("sign-out")

        auth.is_valid_token = checked
        auth.invalidate_token = recorded
        routes = sys.modules.get("open_webui.routers.auths")
        if getattr(routes, "invalidate_token", None) is invalidate:
            routes.invalidate_token = recorded

    def answers_in_memory():
        # an answer as it streams is kept for a page that opens its chat meanwhile, in the Redis when
        # there is one; the studio's writes each change to disk, so every answer, a temporary chat's
        # too, would lie in its file long after. One process keeps them as it does with no Redis.
        for name, fns in (("open_webui.utils.middleware", ("save_response_stream", "clear_response_stream")),
                          ("open_webui.routers.chats", ("get_response_streams_by_chat_id",))):
            mod = sys.modules.get(name)
            for fn in fns:
                inner = getattr(mod, fn, None)
                if inner is None:
                    continue

                async def without_redis(redis, *args, _inner=inner, **kw):
                    return await _inner(None, *args, **kw)

                setattr(mod, fn, without_redis)

    def next_second_after_revocation():
        # Open WebUI ends a user's earlier tokens by a time in whole seconds, and so also a sign-in
        # made in the same second after a new password: its answer waits for the next second
        import asyncio, time
        for name in ("open_webui.routers.auths", "open_webui.routers.users"):
            mod = sys.modules.get(name)
            revoke = getattr(mod, "revoke_user_tokens", None)
            if revoke is None:
                continue

            async def revoke_then_wait(request, user_id, _revoke=revoke):
                try:
                    await _revoke(request, user_id)
                except Exception as e:
                    raise unrecorded("password") from e
                await asyncio.sleep(1.01 - time.time() % 1)

            mod.revoke_user_tokens = revoke_then_wait

    uv.run = guarded
open_webui.app()
)";

// The checks that change nothing come first: a missing program or an overlong socket path returns
// before any folder is made.
Result<Command> redisCommand(const Paths& p, const Config& cfg) {
  const char* name = platformNames().redis;
  fs::path exe = platform::findOnPath(name);
  if (exe.empty())
    return {{}, errorf(T("не найден %s, без него вход в чат не закрывается: установите пакет redis-server "
                         "(sudo apt install redis-server)"),
                       name)};
  // A Unix socket address has room for only about a hundred bytes of path, and a longer one cannot
  // be bound. Checked here, the user learns what to do instead of seeing a server that fails to
  // start.
  if (!platform::localSocketPathFits(p.RedisSocket))
    return {{}, errorf(T("путь к папке студии слишком длинный для сокета Redis (%s): перенесите студию в папку "
                         "с путём короче"),
                       p.RedisSocket.string())};
  // what the system says (a disk mounted read-only, a full one, another user's folder) is not what
  // the folder is for: said with it
  auto unwritable = [&](const Error& e) {
    // Shared by the three folder steps below, so each failure names the folder and carries the
    // system's own reason in place of %w.
    return Result<Command>{{}, errorf(T("в папку %s нельзя писать (%w). В ней Redis чата хранит завершённые входы; "
                                        "без неё чат не запускается. Сделайте папку доступной для записи "
                                        "пользователю студии (диск подключён только для чтения, заполнен или папка "
                                        "чужая) и запустите студию снова"),
                                      p.RedisData.string(), e)};
  };
  std::error_code ec;
  // The result is not looked at: if the folder could not be made, opening it on the next line
  // fails and reports why.
  fs::create_directories(p.Data, ec);
  auto data = platform::Dir::open(p.Data);
  if (data.err) return unwritable(data.err);
  // Only the last part of the path is used, made beneath the data folder just opened. RedisData
  // must therefore sit directly in p.Data, or --dir would name another folder than the one
  // prepared here.
  auto own = data.value.subMade(p.RedisData.filename().string(), 0700);
  if (own.err) return unwritable(own.err);
  // Runs on every start, so a folder left by an earlier run goes through it as well as one just
  // made.
  if (Error e = own.value.ownerOnly()) return unwritable(e);
  // Port 0 opens no TCP listener, which leaves the socket as the only way in, and its mode 700
  // keeps other users out. With daemonize off the server stays in the foreground, so the process
  // started from this command is the server itself and not a parent that exits at once.
  Command c;
  c.program = exe.string();
  c.dir = p.RedisData.string();
  // no configuration file: the system's /etc/redis/redis.conf is not read
  c.args = {"--port", "0", "--unixsocket", p.RedisSocket.string(), "--unixsocketperm", "700",
            "--dir", p.RedisData.string(), "--appendonly", "yes", "--appendfsync", "always",
            "--save", "", "--daemonize", "no", "--supervised", "no", "--logfile", "", "--databases", "1"};
  c.env = toolEnv(p, cfg);
  return {std::move(c), {}};
}

// The same lookup redisCommand begins with; true says nothing about the socket path or the data
// folder, which can still fail there.
bool redisInstalled() { return !platform::findOnPath(platformNames().redis).empty(); }

bool redisAnswers(const fs::path& socket) {
  // Sent as a plain text line, which Redis accepts beside its binary-safe form. Only a reply that
  // begins with +PONG counts: silence gives false, and so does an error such as -LOADING, sent
  // while the server still reads its data back.
  return platform::askLocalSocket(socket, "PING\r\n", redisAnswerBound).rfind("+PONG", 0) == 0;
}

std::string redisUrl(const fs::path& socket) {
  std::string out = "unix://";
  static const char hex[] = "0123456789ABCDEF";
  // Unsigned, because ch >> 4 indexes the hex table below and a negative byte would reach in front
  // of it.
  for (unsigned char ch : socket.string()) {
    // Setting bit 32 turns a capital into its small letter ('A' 65 becomes 'a' 97), so one range
    // covers both cases. The slash stays as it is and the path keeps its shape.
    bool plain = (ch >= '0' && ch <= '9') || ((ch | 32) >= 'a' && (ch | 32) <= 'z') || ch == '/' || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '~';
    if (plain) {
      out += static_cast<char>(ch);
    } else {
      // High half first, then the low one: a space (0x20) becomes %20, and the byte 0xD0 becomes
      // %D0.
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

Command webuiCommand(const Paths& p, const Endpoint& at, std::vector<std::string> env) {
  Command c;
  c.program = p.WebuiPy.string();
  // What follows the script is left in sys.argv, where Open WebUI's command line reads "serve" and
  // its options. The script swaps uvicorn's run before it calls app(); its patches wait until the
  // application has been imported, since they look modules up in sys.modules and pass over those
  // not loaded.
  c.args = {"-c", webuiDoor, "serve", "--host", "127.0.0.1", "--port", std::to_string(at.port)};
  c.dir = p.WebuiData.string();
  // Taken whole, with no toolEnv beneath it: env must already hold everything the server needs,
  // TAVRO_CHAT_KEY included, as the script exits when uvicorn is loaded and the key is shorter
  // than 32 bytes.
  c.env = std::move(env);
  return c;
}

}  // namespace tavro
