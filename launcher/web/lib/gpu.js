// The graphics-card report as the status page's GPU tab lays it out. No DOM.

export const missing = (v) => v === undefined || v === null || v === '' || /n\/a|not supported/i.test(String(v));
export const val = (v, unit = '') => (missing(v) ? '—' : String(v) + unit);
const pair = (a, b, unit = '') => (missing(a) && missing(b) ? '—' : val(a) + ' / ' + val(b) + unit);
// "287.40 W / 450.00 W": both figures carry their unit
const both = (a, b, unit) => (missing(a) && missing(b) ? '—' : val(a, unit) + ' / ' + val(b, unit));
const unit = (t, k) => ' ' + t('gbs')[k];

const REASONS = ['sw_power_cap', 'hw_slowdown', 'hw_thermal_slowdown', 'hw_power_brake_slowdown', 'sw_thermal_slowdown'];
const BANKS = ['Max', 'High', 'Partial', 'Low', 'None'];

const row = (label, value, hint = '') => ({ label, value, hint });

function pcie(v) {
  return 'Gen ' + pair(v['pcie.link.gen.current'], v['pcie.link.gen.max']) + ' · x' +
    val(v['pcie.link.width.current']) + ' / x' + val(v['pcie.link.width.max']);
}

const loadRow = (v, t) =>
  row(t('load'), val(v['utilization.gpu'], ' %') + ' · ' + t('vram') + ' ' + pair(v['memory.used'], v['memory.total'], unit(t, 'mib')));

function nvidiaGroups(v, banks, t) {
  let temp = val(v['temperature.gpu'], ' °C');
  const memT = v['temperature.memory'];
  if (!missing(memT)) temp += ' · ' + t('gMemT') + ' ' + memT + ' °C';
  const reasons = REASONS.filter((r) => v['clocks_event_reasons.' + r] === 'Active').map((r) => t('gR')[r]);
  const b = banks && typeof banks === 'object' && Object.keys(banks).length
    ? BANKS.map((k) => k + ' ' + (Number(banks[k]) || 0)).join(' · ') : '—';
  const pending = val(v['remapped_rows.pending']) + ' · ' + t('gFail') + ': ' + val(v['remapped_rows.failure']);
  return [
    {
      title: t('gNow'),
      rows: [
        row(t('gTemp'), temp, missing(memT) ? t('gMemTHint') : ''),
        row(t('gPower'), both(v['power.draw'], v['power.limit'], unit(t, 'w')), missing(v['power.max_limit']) ? '' : t('gPowerMax', v['power.max_limit'])),
        row(t('gClocks'), pair(v['clocks.sm'], v['clocks.max.sm'], unit(t, 'mhz')), t('gMem', pair(v['clocks.mem'], v['clocks.max.mem'], unit(t, 'mhz')))),
        loadRow(v, t),
        row(t('gFan'), val(v['fan.speed'], ' %') + ' · ' + val(v.pstate)),
        row('PCIe', pcie(v), t('gPcieHint')),
        // "none" only where the reasons were read: a card whose tool failed has none to show
        row(t('gLimits'), reasons.length ? reasons.join(', ') : REASONS.some((r) => !missing(v['clocks_event_reasons.' + r])) ? t('gNone') : '—'),
      ],
    },
    {
      title: t('gMemory'),
      rows: [
        row('ECC', val(v['ecc.mode.current']), t('gEccHint')),
        row(t('gErrNow'), pair(v['ecc.errors.corrected.volatile.dram'], v['ecc.errors.uncorrected.volatile.dram']), t('gErrHint')),
        row(t('gErrAll'), pair(v['ecc.errors.corrected.aggregate.dram'], v['ecc.errors.uncorrected.aggregate.dram']), t('gErrHint')),
        row(t('gRows'), pair(v['remapped_rows.uncorrectable'], v['remapped_rows.correctable']), t('gRowsHint')),
        row(t('gPending'), pending),
        row(t('gBanks'), b, t('gBanksHint')),
      ],
    },
  ];
}

function amdGroups(v, t) {
  const warn = missing(v['temperature.warning']) ? '' : v['temperature.warning'];
  const max = missing(v['temperature.max']) ? '' : v['temperature.max'];
  const now = [
    row(t('gTemp'), val(v['temperature.gpu'], ' °C'), warn || max ? t('gTempLimits', warn, max) : ''),
    row(t('gPower'), val(v['power.percent'], ' %'), t('gPowerPct')),
    loadRow(v, t),
    row(t('gMemClock'), pair(v['clocks.mem'], v['clocks.max.mem'], unit(t, 'mhz'))),
  ];
  if (Number(v['fan.rpm']) > 0 || Number(v['fan.max_rpm']) > 0)
    now.push(row(t('gFan'), pair(v['fan.rpm'], v['fan.max_rpm']) + ' ' + t('gRpm')));
  now.push(row('PCIe', pcie(v), t('gPcieHint')));
  return [{ title: t('gNow'), rows: now }, { title: t('gMemory'), rows: [row('ECC', t('gNoEcc'))] }];
}

const TONE = { ok: 'ok', warn: 'warn', bad: 'bad' };

export function gpuView(rep, t) {
  const v = rep.values && typeof rep.values === 'object' ? rep.values : {};
  const amd = rep.vendor === 'amd';
  let driver = (amd ? t('gAmdDriver') : t('gDriver')) + val(v.driver_version);
  if (!amd) driver += ' · VBIOS ' + val(v.vbios_version);
  // "days" is null when the kernel log could not be read, a map (perhaps empty) when it was
  const logRead = Boolean(rep.days) && typeof rep.days === 'object';
  const days = logRead ? Object.entries(rep.days) : [];
  days.sort((a, b) => (a[0] < b[0] ? 1 : -1));
  const events = (Array.isArray(rep.events) ? rep.events : []).slice(0, 40).map((e) => ({
    text: String(e.text || ''),
    line: String(e.time || '') + ' · ' + (amd ? 'AMD' : 'nvlddmkm') + ' ' + String(e.id ?? '') +
      (Number(e.count) > 1 ? ' · ×' + e.count : ''),
  }));
  return {
    name: missing(v.name) ? 'GPU' : String(v.name),
    driver,
    badge: { tone: TONE[rep.verdict] || '', text: (t('gVerdict')[rep.verdict]) || String(rep.verdict || '') },
    findings: Array.isArray(rep.findings) ? rep.findings.map(String) : [],
    groups: amd ? amdGroups(v, t) : nvidiaGroups(v, rep.banks, t),
    days: days.length ? t('gDays') + ': ' + days.map(([d, n]) => d.slice(5) + ' — ' + n).join(', ') : '',
    events,
    noEvents: logRead ? t('gNoEvents') : t('gLogUnread'),
    raw: rep.raw ? String(rep.raw) : t('gNoRaw'),
    rawTitle: rep.raw_title ? t('gRawOf', rep.raw_title) : t('gRaw'),
    at: t('gAt', rep.at || ''),
  };
}
