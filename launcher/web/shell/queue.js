// Commands for the GPU queue: a "✕" with data-cancel (on any page) cancels its job.
import { api } from '../api.js';
import { t } from '../lib/i18n.js';
import { toast } from '../ui/overlay.js';

export async function moveJob(id, before) {
  try {
    await api('queue', { op: 'move', id, before });
  } catch (e) {
    toast(e.message);
  }
}

export function startQueue() {
  document.addEventListener('click', async (e) => {
    const b = e.target instanceof Element && e.target.closest('[data-cancel]');
    if (!b || b.disabled) return;
    b.disabled = true;
    try {
      await api('queue', { op: 'cancel', id: b.dataset.cancel });
      toast(t('cancelled'));
    } catch (err) {
      b.disabled = false;
      toast(err.message);
    }
  });
}
