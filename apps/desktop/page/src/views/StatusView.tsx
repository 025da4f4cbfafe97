import type { ComponentChildren } from 'preact';
import { useStore } from '../context';
import {
  deskUpdateUnchecked,
  deskVersionLine,
  downloadCaption,
  installationText,
  orFallback,
  safeDownloadUrl,
  sizeText,
  torvinMissing,
  torvinUpdateOffered,
  torvinVersionText,
} from '../format';

/** One cell of a status grid: a muted caption above a bold or code value. */
function Cell({
  caption,
  value,
  code = false,
  wide = false,
}: {
  caption: string;
  value: string;
  code?: boolean;
  wide?: boolean;
}) {
  return (
    <div class={wide ? 'wide' : undefined}>
      <small>{caption}</small>
      {code ? <code title={value}>{value}</code> : <strong title={value}>{value}</strong>}
    </div>
  );
}

/** No CLI anywhere: say so, and offer to install one with npm into the desk's data directory. */
function MissingCli() {
  const { installOutput, busyKey, installTorvin, cancelInstall } = useStore();
  const installing = busyKey.value === 'installTorvin';
  return (
    <>
      <p class="status-bad cli-missing">
        未找到 torvin CLI：请将 torvin 安装到 PATH 中，或用环境变量 TORVIN_BIN 指定它。
      </p>
      <p>也可以用 npm 从注册表安装最新的 torvin 到 Torvin Desk 的数据目录（需网络，不影响系统环境）。</p>
      <div class="button-row after-text">
        <button type="button" class="btn btn-primary" disabled={installing} onClick={() => void installTorvin()}>
          {installing ? '安装中…' : '安装 torvin'}
        </button>
        {installing && (
          <button type="button" class="btn" onClick={() => void cancelInstall()}>
            取消安装
          </button>
        )}
      </div>
      {installOutput.value !== '' && <pre class="maintenance-output install-output">{installOutput.value}</pre>}
    </>
  );
}

function Card({ children, row = false }: { children: ComponentChildren; row?: boolean }) {
  return <div class={row ? 'card row' : 'card'}>{children}</div>;
}

export function StatusView() {
  const { torvinInfo, deskUpdate, maintenanceOutput, busyKey, doctor, repair, updateTorvin, refresh } = useStore();
  const info = torvinInfo.value;
  const desk = deskUpdate.value;
  const busy = busyKey.value;
  const installed = info?.installedAvailable === true;
  const torvinUpdate = torvinUpdateOffered(info);
  const deskUpdateAvailable = desk?.updateAvailable === true;
  const downloadUrl = safeDownloadUrl(desk);

  return (
    <>
      <Card>
        <div class="row">
          <div>
            <h3>Torvin 安装状态</h3>
            <p>
              当前启动来源：<strong>{orFallback(info?.activeSource, '检测中')}</strong>
            </p>
          </div>
          <span class={installed ? 'status-ok' : 'status-bad'}>{installationText(info)}</span>
        </div>
        <div class="status-grid">
          <Cell caption="捆绑版本" value={torvinVersionText(info, '检测中…')} />
          <Cell caption="捆绑路径" value={orFallback(info?.path, '检测中…')} code />
          <Cell caption="系统版本" value={orFallback(info?.installedVersion, '未检测到')} />
          <Cell caption="系统路径" value={orFallback(info?.installedPath, 'PATH 中没有 torvin')} code />
        </div>
        {torvinMissing(info) && <MissingCli />}
      </Card>

      <Card row>
        <div>
          <h3>版本更新</h3>
          <p>
            npm 最新：<strong>{orFallback(info?.npmLatest, '未获取到')}</strong>
          </p>
        </div>
        {torvinUpdate ? (
          <span class="status-bad">{`可更新到 ${info?.npmLatest ?? ''}`}</span>
        ) : info?.versionKnown === false ? (
          <span class="status-muted">未检测到当前版本</span>
        ) : (
          <span class="status-ok">已是最新捆绑版</span>
        )}
      </Card>

      <Card>
        <h3>诊断 Torvin 工作空间</h3>
        <p>检查当前捆绑包并记录诊断日志。</p>
        <button
          type="button"
          class="btn after-text"
          disabled={busy === 'doctor'}
          onClick={() => void doctor()}
        >
          {busy === 'doctor' ? '诊断中…' : '诊断'}
        </button>
        {maintenanceOutput.value !== '' && <pre class="maintenance-output" tabIndex={0} aria-label="torvin 输出">{maintenanceOutput.value}</pre>}
      </Card>

      <Card>
        <h3>修复与更新 torvin</h3>
        <p>运行 torvin 内置 repair；可从 npm 拉取最新版到用户环境（需网络）。</p>
        <div class="button-row after-text">
          <button type="button" class="btn btn-danger" disabled={busy === 'repair'} onClick={() => void repair()}>
            {busy === 'repair' ? '修复中…' : '修复'}
          </button>
          <button
            type="button"
            class="btn"
            disabled={busy === 'updateTorvin'}
            onClick={() => void updateTorvin()}
          >
            {busy === 'updateTorvin' ? '更新中…' : '检测并更新 torvin'}
          </button>
        </div>
      </Card>

      <Card>
        <div class="row">
          <div>
            <h3>Desk 客户端更新</h3>
            <p>{deskVersionLine(desk)}</p>
          </div>
          {deskUpdateAvailable ? (
            <span class="status-bad">建议更新</span>
          ) : deskUpdateUnchecked(desk) ? (
            <span class="status-muted">未配置下载站点</span>
          ) : (
            <span class="status-ok">无需更新</span>
          )}
        </div>
        {desk?.notes ? <p class="desk-notes">{desk.notes}</p> : null}
        <div class="status-grid update-grid">
          <Cell caption="当前版本" value={orFallback(desk?.currentVersion, '检测中…')} />
          <Cell caption="线上版本" value={orFallback(desk?.latestVersion, '未获取到')} />
          <Cell caption="平台" value={orFallback(desk?.platform, '检测中…')} />
          <Cell caption="文件大小" value={sizeText(desk)} />
          <Cell caption="SHA-256" value={orFallback(desk?.sha256, '未提供')} code wide />
        </div>
        <div class="button-row">
          {downloadUrl !== null ? (
            <a class={deskUpdateAvailable ? 'btn btn-primary' : 'btn'} href={downloadUrl}>
              {downloadCaption(desk)}
            </a>
          ) : (
            <button type="button" class="btn" disabled>
              暂无可下载版本
            </button>
          )}
          <button type="button" class="btn" disabled={busy === 'refresh'} onClick={() => void refresh()}>
            重新检测
          </button>
        </div>
      </Card>
    </>
  );
}
