import type { DeviceAuthStart, NodePreferences } from "./types";

// The arguments the page sends with its node commands.

export const kDefaultDeviceName = "ostrel node";

// The page trims the name (the node does not) and falls back to the default name; the relay URL goes
// out unchanged, also when empty, so the node's own validation decides.
export function startNodeArgs(settings: NodePreferences): Record<string, unknown> {
  const name = settings.deviceName.trim();
  return {
    deviceName: name === "" ? kDefaultDeviceName : name,
    models: [...settings.models],
    relayUrl: settings.relayUrl,
  };
}

export function devicePollArgs(start: DeviceAuthStart): Record<string, unknown> {
  return { deviceCode: start.device_code, interval: start.interval, expiresIn: start.expires_in };
}

export function inspectRuntimeArgs(refresh: boolean): Record<string, unknown> {
  return { refresh };
}

export function saveConfigArgs(settings: NodePreferences): Record<string, unknown> {
  return { config: settings };
}

export function verificationUrl(start: DeviceAuthStart): string {
  const complete = start.verification_uri_complete;
  return typeof complete === "string" && complete !== "" ? complete : start.verification_uri;
}

// The caption over the user code: the verification address as a user would type it, host (with any
// port) and path, without scheme, query or fragment, so it names the service the sign-in really uses.
export function verificationCaption(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  const path = parsed.pathname === "/" ? "" : parsed.pathname;
  return parsed.host === "" ? url : parsed.host + path;
}

export function installPackArgs(packId: string): Record<string, unknown> {
  return { packId };
}
