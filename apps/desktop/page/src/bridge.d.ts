// The bridge that the desk's window injects into the page at document start.
// `invoke` resolves with a command's JSON result or rejects with its error value
// (a text for every desk command). `listen` calls the handler with each event's
// payload (a promise it returns holds back further events until it settles)
// and resolves, once the native side has confirmed the subscription, with
// the function that ends it.
export interface TorvinDeskBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => unknown): Promise<() => void | Promise<void>>;
}

declare global {
  interface Window {
    torvinDesk?: TorvinDeskBridge;
  }
}
