// The desktop's keyring for the real desk: a private D-Bus session bus started
// here, with nothing to start on demand, and GNOME Keyring on it, its "login"
// keyring made and unlocked with a test password. Both are ended by their
// process ids.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { sleep } from './harness.mjs';

export async function startKeyringBus() {
  const root = mkdtempSync(join(tmpdir(), 'torvin-desk-e2e-keyring-'));
  const config = join(root, 'bus.conf');
  writeFileSync(
    config,
    `<busconfig><type>session</type><listen>unix:dir=${root}</listen><auth>EXTERNAL</auth>` +
      '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' +
      '<allow own="*"/></policy></busconfig>',
  );
  const [address, pid] = execFileSync('dbus-daemon', [`--config-file=${config}`, '--print-address=1', '--print-pid=1', '--fork', '--nopidfile'])
    .toString()
    .trim()
    .split('\n');
  const runtime = join(root, 'run');
  mkdirSync(runtime);
  chmodSync(runtime, 0o700);
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: root, XDG_DATA_HOME: join(root, 'data'), XDG_RUNTIME_DIR: runtime };
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
  daemon.stdin.end('pw');
  const bus = {
    address,
    /** The key the keyring holds for a profile, as secret-tool finds it by the desk's attributes. */
    lookup(profileId) {
      try {
        return execFileSync('secret-tool', ['lookup', 'application', 'com.torvin.desk', 'profile', profileId], { env, stdio: 'pipe' }).toString();
      } catch {
        return null;
      }
    },
    stop() {
      daemon.kill('SIGKILL');
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {
        // ended already
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  // Ready once the keyring's default collection answers on the bus.
  for (let tries = 0; ; tries++) {
    try {
      execFileSync('gdbus', ['call', '--session', '-d', 'org.freedesktop.secrets', '-o', '/org/freedesktop/secrets', '-m', 'org.freedesktop.Secret.Service.ReadAlias', 'default'], { env, stdio: 'pipe' });
      return bus;
    } catch (error) {
      if (tries > 100) {
        bus.stop();
        throw new Error(`the keyring never answered: ${error.message}`);
      }
      await sleep(50);
    }
  }
}
