/*
 * Builds the health report of the detected graphics card: its figures, a verdict of ok, warn or
 * bad with findings, the driver's kernel log events and the raw text behind them. buildGPUHealth
 * branches on the vendor: AMD figures come from the system's sensors, the others from nvidia-smi.
 * Both paths fill one string map under nvidia-smi style keys, where a missing or empty value means
 * not read, and the verdict functions judge that map. The log is read before the verdict, which
 * needs its counts per day. Finished reports are shared through a cache, and amd-smi runs on a
 * background thread whose last output later reports pick up.
 */
#include "hardware/gpuhealth.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "hardware/gpuperf.hpp"
#include "hardware/hardware.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

using clock_tp = std::chrono::system_clock::time_point;
// The limit for each nvidia-smi call. An NVIDIA report makes up to two of them in turn, and the
// cache's lock is held meanwhile.
constexpr auto kToolTimeout = std::chrono::seconds(30);

std::string localTime(clock_tp t, const char* fmt) { return platform::localTimeText(t, fmt); }

// Midnight UTC of a "YYYY-MM-DD" date.
bool dateMidnight(const std::string& date, clock_tp& out) {
  // The extra %c catches trailing text: "2025-03-09" converts three items and passes,
  // "2025-03-09x" converts four and "2025-03" two, so both are refused.
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (std::sscanf(date.c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3) return false;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Refuses dates the calendar lacks, such as 2025-02-30, which sscanf lets through.
  if (!ymd.ok()) return false;
  // a day past what a time point holds (a year far off) is no date
  std::chrono::sys_days day(ymd);
  // Rounding the bounds inwards to whole days keeps the assignment below from overflowing at
  // either end.
  if (day < std::chrono::ceil<std::chrono::days>(clock_tp::min()) ||
      day > std::chrono::floor<std::chrono::days>(clock_tp::max()))
    return false;
  out = day;
  return true;
}

// Raises the verdict: "bad" always, "warn" only over "ok".
void raise(std::string& verdict, const std::string& to) {
  // Nothing lowers a verdict, so the checks may run in any order: a "warn" after a "bad" changes
  // nothing.
  if (to == "bad" || (to == "warn" && verdict == "ok")) verdict = to;
}

// A missing key and an empty value read the same.
std::string get(const ValueMap& v, const std::string& k) {
  auto it = v.find(k);
  return it == v.end() ? "" : it->second;
}

// A whole-number field; 0 when it is missing or no number ("[N/A]").
int64_t getInt(const ValueMap& v, const std::string& k) { return toInt(trim(get(v, k))); }

std::string pcieFinding(const ValueMap& v) {
  // A width that was not read is 0 and gives no finding: x8 of x16 is reported, while 0 of 16 or 8
  // of 0 is not.
  int64_t cur = getInt(v, "pcie.link.width.current"), max = getInt(v, "pcie.link.width.max");
  if (cur > 0 && cur < max)
    return format(T("Шина PCIe работает на x%d из x%d: проверьте слот (линии могут делиться с M.2) и посадку карты."),
                  cur, max);
  return "";
}

// A figure nvidia-smi read: "[N/A]", "[Not Supported]", their spellings without brackets and a
// missing field are none.
bool smiRead(const ValueMap& v, const std::string& k) {
  // getInt makes 0 of "[N/A]" just as of a real 0, so the all-clear texts ask here whether a
  // figure was there at all.
  std::string t = lower(trim(get(v, k)));
  return !t.empty() && t[0] != '[' && t != "n/a" && t != "not supported";
}

std::string weekFinding(int64_t n) { return format(T("Ошибок драйвера видеокарты в журнале ядра за 7 дней: %d."), n); }

}  // namespace

// One list serves both the query and the parsing, so values and names stay in step by position.
// The names are also the keys gpuVerdict looks up: a field removed here silently reads as 0 or
// empty there.
const std::vector<std::string>& smiFields() {
  static const std::vector<std::string> f = {
      "name", "driver_version", "vbios_version", "pstate", "temperature.gpu", "temperature.memory", "power.draw",
      "power.limit", "power.max_limit", "clocks.sm", "clocks.max.sm", "clocks.mem", "clocks.max.mem",
      "utilization.gpu", "memory.used", "memory.total", "fan.speed", "pcie.link.gen.current", "pcie.link.gen.max",
      "pcie.link.width.current", "pcie.link.width.max", "clocks_event_reasons.active",
      "clocks_event_reasons.sw_power_cap", "clocks_event_reasons.hw_slowdown",
      "clocks_event_reasons.hw_thermal_slowdown", "clocks_event_reasons.hw_power_brake_slowdown",
      "clocks_event_reasons.sw_thermal_slowdown", "ecc.mode.current", "ecc.errors.corrected.volatile.dram",
      "ecc.errors.uncorrected.volatile.dram", "ecc.errors.corrected.aggregate.dram",
      "ecc.errors.uncorrected.aggregate.dram", "remapped_rows.correctable", "remapped_rows.uncorrectable",
      "remapped_rows.pending", "remapped_rows.failure"};
  return f;
}

// Values are tied to names by position alone, so a row with another number of pieces is refused
// rather than shifted onto the wrong keys. The error quotes the first line of the output, which is
// where a tool's message would stand.
Result<ValueMap> parseSmiCSV(const std::string& output, const std::vector<std::string>& fields) {
  auto row = smiRow(output, [&](const std::vector<std::string>& f) { return f.size() == fields.size(); });
  if (!row) {
    std::string line = trim(split(trim(output), '\n')[0]);
    return {{}, errorf("%d fields instead of %d: %q", split(line, ',').size(), fields.size(), line)};
  }
  auto& pieces = *row;
  ValueMap m;
  for (size_t i = 0; i < fields.size(); ++i) m[fields[i]] = trim(pieces[i]);
  return {m, {}};
}

// A card index of -1, as comfyCard gives for a single card, names no particular card. The format
// leaves out the header and units, so a temperature arrives as a bare number that getInt can read.
Result<ValueMap> querySmi(int nvidiaCard) {
  std::string q = "--query-gpu=";
  for (size_t i = 0; i < smiFields().size(); ++i) q += (i ? "," : "") + smiFields()[i];
  auto out = runTool(withSmiCard({"nvidia-smi", q, "--format=csv,noheader,nounits"}, nvidiaCard), kToolTimeout);
  if (!out.ok()) return {{}, out.err};
  return parseSmiCSV(out.value, smiFields());
}

// Returns nullopt when the heading is absent, which gpuVerdict takes as a histogram not read; a
// heading without usable lines gives an empty map instead. A line such as "  Max : 192 bank(s)"
// stores 192 under "Max".
std::optional<std::map<std::string, int64_t>> parseBankHistogram(const std::string& output) {
  auto at = output.find("Bank Remap Availability Histogram");
  if (at == std::string::npos) return std::nullopt;
  std::map<std::string, int64_t> banks;
  // lines of "<level>: <count> bank(s)", read by hand: the tool's output is outside text
  std::string_view rest = std::string_view(output).substr(at);
  int n = 0;
  // Stops after five accepted lines, one for each level name, or at the end of the text. The <=
  // costs at most one empty line when the text ends in a newline; b then passes the size and the
  // loop ends.
  for (size_t b = 0; b <= rest.size() && n < 5;) {
    size_t e = rest.find('\n', b);
    if (e == std::string_view::npos) e = rest.size();
    std::string_view line = rest.substr(b, e - b);
    b = e + 1;
    auto skip = [&line] {
      while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    };
    skip();
    size_t w = 0;
    while (w < line.size() && ((line[w] >= 'A' && line[w] <= 'Z') || (line[w] >= 'a' && line[w] <= 'z'))) ++w;
    std::string level(line.substr(0, w));
    // Also drops the heading itself, whose first word is "Bank".
    if (level != "Max" && level != "High" && level != "Partial" && level != "Low" && level != "None") continue;
    line.remove_prefix(w);
    skip();
    if (line.empty() || line[0] != ':') continue;
    line.remove_prefix(1);
    skip();
    size_t d = 0;
    while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
    std::string_view count = line.substr(0, d);
    line.remove_prefix(d);
    skip();
    // Both a number and the word after it are required, so a line like "None : N/A" elsewhere in
    // the output adds no level.
    if (count.empty() || !line.starts_with("bank")) continue;
    banks[level] = toInt(count);
    ++n;
  }
  return banks;
}

// Expects events oldest first and walks them backwards. An unknown vendor turns the driver filter
// off, and an empty slot turns the slot filter off. With a slot given, slotless decides whether
// lines that name no device count as this card's.
std::pair<std::vector<gpuEvent>, DayMap> groupDriverEvents(const std::vector<platform::DriverEvent>& events,
                                                           clock_tp now, const std::string& vendor,
                                                           const std::string& slot, bool slotless) {
  std::string driver = vendor == "nvidia" ? "nvidia" : vendor == "amd" ? "amdgpu" : "";
  std::vector<gpuEvent> rows;
  std::map<std::string, size_t> seen;
  DayMap days;
  // the newest 3000, newest first
  size_t taken = 0;
  for (auto it = events.rbegin(); it != events.rend() && taken < 3000; ++it) {
    if (!driver.empty() && it->driver != driver) continue;
    if (!slot.empty() && (it->slot.empty() ? !slotless : it->slot != slot)) continue;
    // Counted after the filters, so another card's events do not use up the 3000.
    ++taken;
    // The last 30 days (720 hours) are counted per local date. This comes before the empty-text
    // check and the cut to 60 rows, so the day counts can exceed what the rows add up to.
    if (now - it->at <= std::chrono::hours(720)) ++days[localTime(it->at, "%Y-%m-%d")];
    std::string text = trim(it->text);
    if (text.empty()) continue;
    std::string minute = localTime(it->at, "%Y-%m-%d %H:%M");
    // Equal text and id within one minute fold into one row: three identical lines at 14:05 become
    // a single row with a count of 3.
    std::string key = minute + "|" + std::to_string(it->id) + "|" + text;
    if (auto s = seen.find(key); s != seen.end()) {
      ++rows[s->second].Count;
      continue;
    }
    // Stores an index, not a pointer, because rows may move its elements as it grows.
    seen[key] = rows.size();
    rows.push_back({minute, it->id, text, 1});
  }
  // Cut only after the walk, so the newest 60 rows stay and their repeats are fully counted.
  if (rows.size() > 60) rows.resize(60);
  return {rows, days};
}

// The two halves fail separately: both are nullopt when the log could not be read, while a log
// without matching rows gives nullopt rows and a day map. The verdicts rely on that difference to
// tell a quiet driver from an unread log.
std::pair<std::optional<std::vector<gpuEvent>>, std::optional<DayMap>> driverEvents(platform::GpuSystem& sys,
                                                                                    Clock& clock,
                                                                                    const std::string& vendor,
                                                                                    const std::string& slot) {
  auto ev = sys.driverEvents(30);
  if (!ev.ok()) return {std::nullopt, std::nullopt};
  // a line without a device is the card's only when no other device has its driver
  bool alone = true;
  std::string driver = vendor == "amd" ? "amdgpu" : vendor;
  // The flag matters only with a slot; without one groupDriverEvents accepts lines of every device
  // and does not look at it.
  if (!slot.empty())
    for (auto& a : sys.adapters())
      if (a.driver == driver && a.id != slot) alone = false;
  auto [rows, days] = groupDriverEvents(ev.value, clock.now(), vendor, slot, alone);
  // a list without rows is written as null; the day map exists once the log was read
  if (rows.empty()) return {std::nullopt, days};
  return {rows, days};
}

// Counts by whole dates, taking a date only if its midnight is within the last 168 hours. At noon
// on 10 March the limit is noon on 3 March, so 3 March is left out and 4 to 10 March are summed.
// An unread log gives 0, the same as a quiet one.
int64_t weekEvents(const std::optional<DayMap>& days, clock_tp now) {
  if (!days) return 0;
  int64_t sum = 0;
  for (auto& [date, n] : *days) {
    clock_tp midnight;
    if (!dateMidnight(date, midnight)) continue;
    if (midnight >= now - std::chrono::hours(7 * 24)) sum += n;  // two far times are not subtracted
  }
  return sum;
}

// Each check adds its own finding and may raise the verdict. A few findings only inform and leave
// the verdict as it is: partly used spare rows, ECC switched off and a narrow PCIe link. Figures
// that were not read count as 0 or empty and raise nothing.
std::pair<std::string, std::vector<std::string>> gpuVerdict(const ValueMap& v,
                                                            const std::optional<std::map<std::string, int64_t>>& banks,
                                                            const std::optional<DayMap>& days, clock_tp now) {
  std::string verdict = "ok";
  std::vector<std::string> f;
  // An unread histogram and a level missing from it both count as 0 banks, so neither gives a
  // finding.
  auto bank = [&](const char* k) -> int64_t {
    if (!banks) return 0;
    auto it = banks->find(k);
    return it == banks->end() ? 0 : it->second;
  };
  // The exact "Yes" is compared, so "[N/A]" on a card without row remapping does not match.
  if (get(v, "remapped_rows.failure") == "Yes") {
    raise(verdict, "bad");
    f.push_back(T("Переназначение строк видеопамяти не удалось: запасных строк не хватило. Память неисправна."));
  }
  if (get(v, "remapped_rows.pending") == "Yes") {
    raise(verdict, "bad");
    f.push_back(T("Есть строки видеопамяти, ждущие замены: нужен перезапуск видеокарты (перезагрузка ПК)."));
  }
  if (int64_t n = bank("None"); n > 0) {
    raise(verdict, "bad");
    f.push_back(format(T("У %d банков видеопамяти не осталось запасных строк: следующая ошибка в них не будет исправлена."), n));
  }
  // Errors since the driver was loaded mean "bad", lifetime errors only "warn". A fresh error may
  // show in both counters and then gives two findings, with the verdict staying "bad".
  if (int64_t n = getInt(v, "ecc.errors.uncorrected.volatile.dram"); n > 0) {
    raise(verdict, "bad");
    f.push_back(format(T("С последнего запуска драйвера — %d неисправимых ошибок видеопамяти."), n));
  }
  if (int64_t n = getInt(v, "ecc.errors.uncorrected.aggregate.dram"); n > 0) {
    raise(verdict, "warn");
    f.push_back(format(T("За всё время — %d неисправимых ошибок видеопамяти (ECC): память деградирует."), n));
  }
  int64_t remapped = 0;  // two counts that each read: their sum is held at the type's top, never wrapped
  if (__builtin_add_overflow(getInt(v, "remapped_rows.uncorrectable"), getInt(v, "remapped_rows.correctable"), &remapped))
    remapped = INT64_MAX;
  if (int64_t n = remapped; n > 0) {
    raise(verdict, "warn");
    f.push_back(format(T("%d строк видеопамяти заменены запасными."), n));
  }
  // Partly used banks are mentioned only when no bank is at "Low", since the graver finding covers
  // the matter.
  if (int64_t n = bank("Low"); n > 0) {
    raise(verdict, "warn");
    f.push_back(format(T("У %d банков видеопамяти запасных строк почти не осталось."), n));
  } else if (int64_t p = bank("Partial"); p > 0) {
    f.push_back(format(T("У %d банков видеопамяти запасные строки частично израсходованы."), p));
  }
  if (get(v, "ecc.mode.current") == "Disabled")
    f.push_back(T("ECC выключен: ошибки видеопамяти не видны и не исправляются. Включите его: nvidia-smi -e 1 и перезагрузка."));
  if (int64_t n = weekEvents(days, now); n > 0) {
    raise(verdict, "warn");
    f.push_back(weekFinding(n));
  }
  for (auto* k : {"clocks_event_reasons.hw_slowdown", "clocks_event_reasons.hw_thermal_slowdown",
                  "clocks_event_reasons.hw_power_brake_slowdown", "clocks_event_reasons.sw_thermal_slowdown"})
    if (get(v, k) == "Active") {
      raise(verdict, "warn");
      f.push_back(T("Видеокарта сейчас сбрасывает частоты из-за перегрева или питания."));
      // Several of these reasons can be active at once, and they share one text, so the first
      // match ends the search.
      break;
    }
  // 84 °C still passes; 85 °C is the first reading to warn.
  if (int64_t t = getInt(v, "temperature.gpu"); t > 84) {
    raise(verdict, "warn");
    f.push_back(format(T("Температура чипа %d °C — горячо."), t));
  }
  if (auto p = pcieFinding(v); !p.empty()) f.push_back(p);
  // Reached with no finding at all, including those that leave the verdict at "ok", so an
  // all-clear never stands beside a remark.
  if (f.empty()) {
    // each all-clear stands on figures read: a GeForce reads no ECC nor remapped rows
    bool memoryRead = banks.has_value(), clocksRead = false;
    for (auto* k : {"ecc.errors.uncorrected.volatile.dram", "ecc.errors.uncorrected.aggregate.dram",
                    "remapped_rows.correctable", "remapped_rows.uncorrectable", "remapped_rows.pending",
                    "remapped_rows.failure"})
      memoryRead = memoryRead || smiRead(v, k);
    // A reason that reads "Not Active" counts as read; one such field is enough to speak about
    // clock limits.
    for (auto* k : {"clocks_event_reasons.hw_slowdown", "clocks_event_reasons.hw_thermal_slowdown",
                    "clocks_event_reasons.hw_power_brake_slowdown", "clocks_event_reasons.sw_thermal_slowdown"})
      clocksRead = clocksRead || smiRead(v, k);
    if (memoryRead && clocksRead) f.push_back(T("Ошибок видеопамяти нет, ограничений частот нет."));
    else if (memoryRead) f.push_back(T("Ошибок видеопамяти нет. Ограничений частот карта не сообщает."));
    else if (clocksRead)
      f.push_back(T("Ограничений частот нет. Счётчиков ошибок видеопамяти эта карта не даёт: её ошибки не видны."));
    else f.push_back(T("Карта не сообщает ни ошибок видеопамяти, ни ограничений частот: о них здесь судить нельзя."));
  }
  return {verdict, f};
}

// Works like gpuVerdict on the keys amdHealth writes. The final order is the all-clear sentence,
// if the verdict stayed "ok", then the warnings, then notes that do not touch the verdict.
std::pair<std::string, std::vector<std::string>> gpuVerdictAMD(const ValueMap& v, const std::optional<DayMap>& days,
                                                               clock_tp now) {
  std::string verdict = "ok";
  std::vector<std::string> f;
  if (int64_t n = weekEvents(days, now); n > 0) {
    verdict = "warn";
    f.push_back(weekFinding(n));
  }
  // each sensor against its own limits: the hot spot throttles the card while the edge reads cool
  struct Sensor {
    // The key is also the prefix of the sensor's limits, ".warning" and ".max". The text for the
    // limit takes two numbers, reading and limit; the other takes the reading alone.
    const char *key, *atLimit, *hot;
    int64_t hotWithoutLimit;  // 0: no judgement without the driver's limit
  } sensors[] = {
      {"temperature", "Температура %d °C — на пределе карты (%d °C): она сбрасывает частоты.",
       "Температура чипа %d °C — горячо.", 90},
      {"temperature.junction",
       "Температура горячей точки чипа %d °C — на пределе карты (%d °C): она сбрасывает частоты.",
       "Температура горячей точки чипа %d °C — горячо.", 0},
      {"temperature.memory", "Температура видеопамяти %d °C — на пределе карты (%d °C): она сбрасывает частоты.",
       "Температура видеопамяти %d °C — горячо.", 0},
  };
  for (auto& s : sensors) {
    std::string k = s.key;
    // The chip's reading is stored as "temperature.gpu", but its limits as "temperature.warning"
    // and "temperature.max", so this one name has to be mapped.
    std::string reading = k == "temperature" ? "temperature.gpu" : k;
    if (get(v, reading).empty()) continue;
    int64_t t = getInt(v, reading), w = getInt(v, k + ".warning"), m = getInt(v, k + ".max");
    // With a maximum of 110 and a warning of 100, a hot spot at 110 is "bad", at 103 "warn" and at
    // 99 nothing. A limit of 0 is unknown: the chip then warns from 90 °C, while the hot spot and
    // memory are not judged by it.
    if (m > 0 && t >= m) {
      raise(verdict, "bad");
      f.push_back(format(T(s.atLimit), t, m));
    } else if ((w > 0 && t >= w) || (w == 0 && s.hotWithoutLimit && t >= s.hotWithoutLimit)) {
      raise(verdict, "warn");
      f.push_back(format(T(s.hot), t));
    }
  }
  // Kept apart so they land after the main sentences whatever the verdict turns out to be.
  std::vector<std::string> notes;
  if (auto p = pcieFinding(v); !p.empty()) notes.push_back(p);
  if (get(v, "temperature.gpu").empty())
    notes.push_back(T("Система не сообщает температуру этой карты: обновите драйвер видеокарты."));
  // a log that could not be read is no proof that the driver kept quiet, nor a temperature not
  // read that the card is cool
  bool heatRead = false;
  for (auto& s : sensors) heatRead = heatRead || !get(v, std::string(s.key) == "temperature" ? "temperature.gpu" : s.key).empty();
  // Every warning above raised the verdict, so "ok" means f is still empty. The sentence chosen
  // claims only what was read: without the log it says nothing of driver errors, without a
  // temperature nothing of heat.
  if (verdict == "ok") {
    if (days && heatRead) f.insert(f.begin(), T("Ошибок драйвера нет, перегрева нет. Видеопамять Radeon без ECC: её ошибки не видны."));
    else if (heatRead) f.insert(f.begin(), T("Перегрева нет. Видеопамять Radeon без ECC: её ошибки не видны."));
    else if (days) f.insert(f.begin(), T("Ошибок драйвера нет. Видеопамять Radeon без ECC: её ошибки не видны."));
    else f.insert(f.begin(), T("Видеопамять Radeon без ECC: её ошибки не видны."));
  }
  f.insert(f.end(), notes.begin(), notes.end());
  return {verdict, f};
}

namespace {
// Shared by report builders and the background thread; mu guards the other fields. lastEnd is
// empty until a first run has ended.
struct AmdSmi {
  std::mutex mu;
  std::string output;
  std::optional<std::chrono::steady_clock::time_point> lastEnd;
  bool running = false;
};
// A function-local static is created once, on first use, even when several threads arrive
// together.
AmdSmi& amdSmi() {
  static AmdSmi a;
  return a;
}
}  // namespace

// Does not wait for the tool: it may start a run, then returns the output of the last successful
// one. The first call therefore gives "", and the text appears in a report built after the run
// ends. Without root nothing is run.
std::string amdSmiMetric() {
  if (platform::effectiveUserId() != 0) return "";
  auto& a = amdSmi();
  std::lock_guard l(a.mu);
  auto now = std::chrono::steady_clock::now();
  // The running flag allows one run at a time. The ten minutes count from the end of the last run,
  // failed ones included, so a broken tool is not started again at each report.
  if (!a.running && (!a.lastEnd || now - *a.lastEnd > std::chrono::minutes(10))) {
    a.running = true;
    platform::guardedThread([] {
      // Run before the lock is taken, so callers are not held up for as long as the tool works.
      auto out = runTool({"amd-smi", "metric"}, std::chrono::minutes(10));
      auto& s = amdSmi();
      std::lock_guard lk(s.mu);
      s.running = false;
      s.lastEnd = std::chrono::steady_clock::now();
      // A failed run keeps the older output.
      if (out.ok()) s.output = out.value;
    }).detach();
  }
  return a.output;
}

// Collects the figures into v and, alongside, a readable text into raw. The log and the verdict
// come last, once every key is in place.
void amdHealth(const HealthInputs& in, gpuHealthReport& r) {
  ValueMap v{{"driver_version", ""}, {"pcie.link.width.current", ""}, {"pcie.link.width.max", ""}};
  v["name"] = in.card.name;
  if (auto g = systemGPUOf(in.sys, "amd", in.card.luid)) {
    v["name"] = g->Name;
    v["driver_version"] = g->DriverVersion;
    v["memory.total"] = std::to_string(g->MemoryMB);
  }
  // Comes after the system's record so that the live total, when there is one, replaces the size
  // found there.
  if (in.vramTotal > 0) {
    v["memory.used"] = std::to_string(in.vramUsed);
    v["memory.total"] = std::to_string(in.vramTotal);
  }
  v["utilization.gpu"] = std::to_string(in.util);
  std::string raw = format("%s\n%s %s\n\n", v["name"], T("Драйвер AMD"), v["driver_version"]);
  // Without sensor data the temperature keys stay absent, which gpuVerdictAMD treats as not read
  // rather than as cool.
  if (auto p = gpuPerf(in.sys, "amd", in.card.luid)) {
    // 0 °C is a sensor not read (only the clocks were, say): left out, shown as not reported
    if (p->Temp > 0) v["temperature.gpu"] = format("%.0f", p->Temp);
    if (p->TempWarn > 0) v["temperature.warning"] = format("%.0f", p->TempWarn);
    if (p->TempMax > 0) v["temperature.max"] = format("%.0f", p->TempMax);
    for (auto& [key, sensor] : {std::pair{"temperature.junction", p->Junction}, {"temperature.memory", p->Memory}}) {
      if (sensor.c <= 0) continue;
      std::string k = key;
      // Whole degrees go into the map because the verdict compares integers; the raw text keeps
      // one decimal, so 61.4 shows as 61 in one and 61.4 in the other.
      v[k] = format("%.0f", sensor.c);
      // Unknown limits are left out instead of stored as a figure; getInt then yields the 0 that
      // the verdict takes for "no limit".
      if (sensor.warnC > 0) v[k + ".warning"] = format("%.0f", sensor.warnC);
      if (sensor.maxC > 0) v[k + ".max"] = format("%.0f", sensor.maxC);
    }
    v["fan.rpm"] = std::to_string(p->FanRPM);
    v["fan.max_rpm"] = std::to_string(p->FanMaxRPM);
    v["power.percent"] = format("%.1f", p->PowerPct);
    v["clocks.mem"] = std::to_string(p->MemMHz);
    v["clocks.max.mem"] = std::to_string(p->MemMaxMHz);
    raw += p->Temp > 0 ? format("Linux (sysfs, hwmon):\n  temperature %.1f C", p->Temp)
                       : std::string("Linux (sysfs, hwmon):\n  temperature not reported");
    // Both limits are printed once either is known, so the other may show as 0 C.
    if (p->TempWarn > 0 || p->TempMax > 0) raw += format(" (warning %.0f C, max %.0f C)", p->TempWarn, p->TempMax);
    for (auto& [name, sensor] : {std::pair{"hot spot", p->Junction}, {"memory", p->Memory}}) {
      if (sensor.c <= 0) continue;
      raw += format("\n  %s %.1f C", name, sensor.c);
      if (sensor.warnC > 0 || sensor.maxC > 0) raw += format(" (warning %.0f C, max %.0f C)", sensor.warnC, sensor.maxC);
    }
    if (p->FanRPM > 0 || p->FanMaxRPM > 0) raw += format("\n  fan %d rpm (max %d)", p->FanRPM, p->FanMaxRPM);
    raw += format("\n  power %.1f %% of the board limit\n  memory clock %d MHz (max %d MHz)\n\n", p->PowerPct, p->MemMHz,
                  p->MemMaxMHz);
  }
  auto links = pcieLinks(in.sys, in.card.luid);
  if (auto it = links.find("amd"); it != links.end()) {
    auto [g, w, mg, mw] = it->second;
    v["pcie.link.gen.current"] = std::to_string(g);
    v["pcie.link.width.current"] = std::to_string(w);
    v["pcie.link.gen.max"] = std::to_string(mg);
    v["pcie.link.width.max"] = std::to_string(mw);
    raw += format("PCIe: Gen %d x%d (max Gen %d x%d)\n\n", g, w, mg, mw);
  }
  raw += format("%s: %s %%, VRAM %s / %s MiB\n", T("Загрузка"), v["utilization.gpu"], v["memory.used"], v["memory.total"]);
  std::string smi = amdSmiMetric();
  if (!trim(smi).empty()) raw += "\n==== amd-smi metric ====\n" + smi;
  r.Raw = raw;
  r.RawTitle = T("данные системы о видеокарте AMD");
  // the card's id is its PCI slot ("cardN" only for a device the kernel names no slot of)
  bool slotted = in.card.luid.find(':') != std::string::npos;
  // An empty slot turns off the slot filter, so a card known only as "cardN" gets the events of
  // all amdgpu devices.
  auto [events, days] = driverEvents(in.sys, in.clock, "amd", slotted ? in.card.luid : "");
  r.Events = events;
  r.Days = days;
  auto [verdict, findings] = gpuVerdictAMD(v, days, in.clock.now());
  r.Values = v;
  r.Verdict = verdict;
  r.Findings = findings;
}

std::shared_ptr<const gpuHealthReport> GpuHealthCache::get(
    const std::function<std::shared_ptr<const gpuHealthReport>()>& build, Clock& clock) {
  // The lock is held through build(), so callers who arrive together wait and share one report
  // instead of each starting the tools. For the same reason build must not call back into this
  // cache.
  std::lock_guard l(mu_);
  if (report_ && clock.steady() - at_ < std::chrono::seconds(15)) return report_;
  report_ = build();
  // Taken after the build, so a slow build does not eat into the 15 seconds. The steady clock
  // keeps a change of the system time from stretching or ending them.
  at_ = clock.steady();
  return report_;
}

std::shared_ptr<const gpuHealthReport> gpuHealth(GpuHealthCache& cache, const HealthInputs& in) {
  // Capturing by reference is enough because get runs the builder, if at all, before it returns.
  return cache.get([&] { return buildGPUHealth(in); }, in.clock);
}

namespace {
// The slot of the tuned one of several NVIDIA cards: nvidia-smi numbers them in PCI bus order, so
// it is the one at the card's place among the NVIDIA cards the system lists, when it lists them
// all. "" for one card (every NVIDIA line is its) or where the place is not clear.
std::string nvidiaSlot(platform::GpuSystem& sys, const CardInfo& card) {
  if (comfyCard(card) < 0) return "";
  std::vector<std::string> slots;
  for (auto& a : sys.adapters())
    if (a.vendorID == 0x10de && a.driver == "nvidia") slots.push_back(a.id);
  // A list of another length would shift the places, so no slot is named. A negative index was
  // already turned away by comfyCard, which leaves only the upper bound to check.
  if (static_cast<int>(slots.size()) != card.nvidiaCards || card.cudaIndex >= card.nvidiaCards) return "";
  // PCI ids have fixed-width hexadecimal parts, so text order is bus order: "0000:01:00.0" comes
  // before "0000:41:00.0" and takes index 0.
  std::sort(slots.begin(), slots.end());
  return slots[card.cudaIndex];
}

// The system's record of the NVIDIA card a report is about: the one at its slot; for a card that
// nvidia-smi found (it names no slot), the one NVIDIA card listed, or the one listed of its name.
// None when that is not clear: another card's figures are not this one's.
std::optional<GPU> listedNvidia(platform::GpuSystem& sys, const CardInfo& card) {
  std::vector<GPU> listed;
  for (auto& a : systemAdapters(sys))
    if (a.Vendor == "nvidia") listed.push_back(a);
  std::optional<GPU> found;
  int matches = 0;
  for (auto& g : listed)
    if (card.luid.empty() ? listed.size() == 1 || g.Name == card.name : g.LUID == card.luid) found = g, ++matches;
  // Two cards of the same name both match when no slot is known, and the result is then none
  // rather than the last one found.
  return matches == 1 ? found : std::nullopt;
}
}  // namespace

// Returns a report even on failure: without a vendor it holds only the error and the time, and
// with a silent nvidia-smi it holds what the system can still tell.
std::shared_ptr<const gpuHealthReport> buildGPUHealth(const HealthInputs& in) {
  auto r = std::make_shared<gpuHealthReport>();
  r->Vendor = in.card.vendor;
  r->At = localTime(in.clock.now(), "%H:%M:%S");
  if (r->Vendor == "amd") {
    amdHealth(in, *r);
  } else if (!r->Vendor.empty()) {
    auto values = querySmi(comfyCard(in.card));
    if (!values.ok()) {
      // the tool's errors name it already ("nvidia-smi: exit status 9: …"); a start failure may not
      r->Error = values.err.message();
      // Adds the tool's name only when the message does not begin with it, so it is not doubled.
      if (r->Error.rfind("nvidia-smi", 0) != 0) r->Error = "nvidia-smi: " + r->Error;
      // what the system still shows of the card, and its driver's kernel log: a wedged card's
      // events are there when the tool cannot answer
      ValueMap v{{"name", in.card.name}};
      if (auto g = listedNvidia(in.sys, in.card); g && !g->DriverVersion.empty())
        v["driver_version"] = g->DriverVersion;
      if (in.card.vram > 0) v["memory.total"] = std::to_string(in.card.vram);
      r->Values = v;
      auto [events, days] = driverEvents(in.sys, in.clock, "nvidia", nvidiaSlot(in.sys, in.card));
      r->Events = events;
      r->Days = days;
      // The card's state is unknown here, so the verdict is set directly to "warn", with the error
      // as its one finding; gpuVerdict would have no figures to judge.
      r->Verdict = "warn";
      r->Findings = std::vector<std::string>{r->Error};
    } else {
      r->Values = values.value;
      // A failure of this second call is not an error for the report: Banks stays unset and the
      // verdict goes on with the queried fields.
      if (auto q = runTool(withSmiCard({"nvidia-smi", "-q"}, comfyCard(in.card)), kToolTimeout); q.ok()) {
        r->Raw = q.value;
        r->RawTitle = "nvidia-smi -q";
        r->Banks = parseBankHistogram(q.value);
      }
      auto [events, days] = driverEvents(in.sys, in.clock, "nvidia", nvidiaSlot(in.sys, in.card));
      r->Events = events;
      r->Days = days;
      auto [verdict, findings] = gpuVerdict(*r->Values, r->Banks, r->Days, in.clock.now());
      r->Verdict = verdict;
      r->Findings = findings;
    }
  } else {
    r->Error = T("не найдена видеокарта NVIDIA или AMD Radeon с драйвером");
  }
  return r;
}

// Values, banks, findings, events and days are written as null when absent, so those keys are
// there in each report, while raw, raw_title and error are left out when empty.
ojson gpuHealthJSON(const gpuHealthReport& r) {
  ojson j;
  j["vendor"] = r.Vendor;
  j["at"] = r.At;
  j["values"] = r.Values ? ojson(*r.Values) : ojson(nullptr);
  j["banks"] = r.Banks ? ojson(*r.Banks) : ojson(nullptr);
  j["verdict"] = r.Verdict;
  j["findings"] = r.Findings ? ojson(*r.Findings) : ojson(nullptr);
  if (r.Events) {
    j["events"] = ojson::array();
    for (auto& e : *r.Events) j["events"].push_back({{"time", e.Time}, {"id", e.ID}, {"text", e.Text}, {"count", e.Count}});
  } else {
    j["events"] = nullptr;
  }
  j["days"] = r.Days ? ojson(*r.Days) : ojson(nullptr);
  if (!r.Raw.empty()) j["raw"] = r.Raw;
  if (!r.RawTitle.empty()) j["raw_title"] = r.RawTitle;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

}  // namespace tavro
