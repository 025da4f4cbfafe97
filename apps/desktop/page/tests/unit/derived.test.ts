import { describe, expect, it } from 'vitest';
import type { DeskUpdateInfo, TorvinInfo } from '../../src/api';
import {
  deskVersionLine,
  downloadCaption,
  installationText,
  noticeIsErrorText,
  orFallback,
  safeDownloadUrl,
  sizeText,
  torvinMissing,
} from '../../src/format';
import { newMessageId } from '../../src/operations/assistant';
import { DESK, TORVIN } from './fakes';

const desk = (patch: Partial<DeskUpdateInfo>): DeskUpdateInfo => ({ ...DESK, ...patch });

describe('size text', () => {
  it.each([
    [0, '未知'],
    [null, '未知'],
    [undefined, '未知'],
    [1048576, '1.0 MB'],
    [1572864, '1.5 MB'],
    [52428800, '50.0 MB'],
    [104857, '0.1 MB'],
    [1101004, '1.0 MB'], // 1.0499992… MB, just under the half
    [1101005, '1.1 MB'], // 1.0500002… MB, just over it
    [1205862, '1.1 MB'],
    [1205863, '1.2 MB'],
    [1024 ** 4, '1048576.0 MB'],
  ])('%s bytes → %s', (size, text) => {
    expect(sizeText(desk({ size: size as number | null }))).toBe(text);
  });

  it('is 未知 without a record', () => {
    expect(sizeText(null)).toBe('未知');
  });
});

describe('noticeIsError', () => {
  it.each([
    ['刷新状态失败：boom', true],
    ['错误: x', true],
    ['读取配置摘要中…', false],
    ['刷新状态完成', false],
    ['终端输出已清空', false],
    ['', false],
  ])('%j → %s', (notice, isError) => {
    expect(noticeIsErrorText(notice)).toBe(isError);
  });
});

describe('fallbacks', () => {
  it.each([
    [undefined, 'fb'],
    [null, 'fb'],
    [false, 'fb'],
    [0, 'fb'],
    ['', 'fb'],
    ['1.2.3', '1.2.3'],
    [7, '7'],
  ])('%j → %s', (value, shown) => {
    expect(orFallback(value, 'fb')).toBe(shown);
  });
});

describe('installation text', () => {
  it.each<[TorvinInfo | null, string]>([
    [null, '检测中…'],
    [TORVIN, '已安装 8.28.0'],
    [{ ...TORVIN, installedVersion: null }, '已安装 未知版本'],
    [{ ...TORVIN, installedAvailable: false }, '未检测到系统安装'],
  ])('%#', (info, text) => {
    expect(installationText(info)).toBe(text);
  });
});

describe('no CLI found', () => {
  const bare = { ...TORVIN, path: 'torvin', activeSource: '系统 PATH', installedAvailable: false, installedPath: null };
  it.each<[TorvinInfo | null, boolean]>([
    [null, false],
    [TORVIN, false],
    [bare, true],
    [{ ...bare, installedAvailable: true, installedPath: '/usr/bin/torvin' }, false],
    [{ ...bare, activeSource: 'TORVIN_BIN 指定' }, false],
  ])('%#', (info, missing) => {
    expect(torvinMissing(info)).toBe(missing);
  });
});

describe('desk version line and download caption', () => {
  it.each<[DeskUpdateInfo | null, string, string]>([
    [null, '当前已是最新版 ', '重新下载当前版本'],
    [DESK, '发现新版本 0.3.0', '下载更新'],
    [desk({ updateAvailable: false, latestVersion: '0.2.2' }), '当前已是最新版 0.2.2', '重新下载当前版本'],
    [
      desk({ updateAvailable: false, latestVersion: null, downloadUrl: null, siteConfigured: false }),
      '当前版本 0.2.2，未检查更新',
      '重新下载当前版本',
    ],
  ])('%#', (info, line, caption) => {
    expect(deskVersionLine(info)).toBe(line);
    expect(downloadCaption(info)).toBe(caption);
  });
});

describe('download link', () => {
  it.each([
    ['https://example.test/a.dmg', 'https://example.test/a.dmg'],
    ['http://example.test/a.dmg', 'http://example.test/a.dmg'],
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['data:text/html,hi', null],
    ['/downloads/a.dmg', null],
    ['', null],
    [null, null],
  ])('%j → %j', (downloadUrl, shown) => {
    expect(safeDownloadUrl(desk({ downloadUrl }))).toBe(shown);
  });
});

it('message ids are distinct version-4 UUIDs', () => {
  const ids = new Set(Array.from({ length: 50 }, newMessageId));
  expect(ids.size).toBe(50);
  for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});
