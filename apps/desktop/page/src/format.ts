// The page's pure text helpers: each turns what a command answered into what the
// user reads, with no state of its own, so that the views and the tests share them.
import type { DeskUpdateInfo, TorvinInfo } from './api';

/** The page's texts fall back when a value is absent, null, false, zero or empty. */
export function orFallback(value: unknown, fallback: string): string {
  return value ? String(value) : fallback;
}

/** What the page says for a CLI that did not tell its version. */
export const UNKNOWN_VERSION = '未检测到';

/**
 * The active CLI's version, or that none could be read: the desk's fallback
 * version is no version of a CLI that is there.
 */
export function torvinVersionText(info: TorvinInfo | null | undefined, fallback: string): string {
  if (info?.versionKnown === false) return UNKNOWN_VERSION;
  return orFallback(info?.bundledVersion, fallback);
}

/** An update is offered only against a version the CLI told. */
export function torvinUpdateOffered(info: TorvinInfo | null | undefined): boolean {
  return info?.updateAvailable === true && info.versionKnown !== false;
}

export function noticeIsErrorText(notice: string): boolean {
  return notice.includes('失败') || notice.includes('错误');
}

export function sizeText(info: DeskUpdateInfo | null | undefined): string {
  const size = info?.size;
  if (typeof size !== 'number' || !Number.isFinite(size) || size <= 0) return '未知';
  // A byte count divided by 2^20 is exact in binary, so toFixed rounds the true value.
  return `${(size / 1024 / 1024).toFixed(1)} MB`;
}

export function installationText(info: TorvinInfo | null | undefined): string {
  if (!info) return '检测中…';
  if (info.installedAvailable === true) return `已安装 ${orFallback(info.installedVersion, '未知版本')}`;
  return '未检测到系统安装';
}

/**
 * No CLI at all: the lookup ended at the bare name `torvin` and the PATH holds none,
 * so nothing can start until the user installs one or names it.
 */
export function torvinMissing(info: TorvinInfo | null | undefined): boolean {
  return !!info && info.path === 'torvin' && info.installedAvailable !== true && info.activeSource === '系统 PATH';
}

/** A desk built without a download site has no update to look for; that is not a failure. */
export function deskUpdateUnchecked(info: DeskUpdateInfo | null | undefined): boolean {
  return info?.siteConfigured === false;
}

export function deskVersionLine(info: DeskUpdateInfo | null | undefined): string {
  if (deskUpdateUnchecked(info)) return `当前版本 ${orFallback(info?.currentVersion, '')}，未检查更新`;
  if (info?.updateAvailable === true) return `发现新版本 ${info.latestVersion ?? ''}`;
  return `当前已是最新版 ${orFallback(info?.currentVersion, '')}`;
}

export function downloadCaption(info: DeskUpdateInfo | null | undefined): string {
  return info?.updateAvailable === true ? '下载更新' : '重新下载当前版本';
}

/** Whether `url` is an absolute web address (http or https): the only links the page opens. */
export function isWebLink(url: string): boolean {
  try {
    const { protocol } = new URL(url);
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

/**
 * The download address comes from a manifest on the network; only a web address is
 * put in front of the user as a link, anything else (javascript:, file:, relative)
 * counts as no download.
 */
export function safeDownloadUrl(info: DeskUpdateInfo | null | undefined): string | null {
  const url = info?.downloadUrl;
  if (typeof url !== 'string' || url === '') return null;
  return isWebLink(url) ? url : null;
}
