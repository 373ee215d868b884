// Records the page exchanges with the node, in the JSON forms the node's commands and events use.

export interface NodePreferences {
  schema: string;
  relayUrl: string;
  deviceName: string;
  models: string[];
  installedModels: string[];
  launchAtLogin: boolean;
}

// The node's own built-in relay endpoint; the page starts from the same value as the node's defaults.
export const kDefaultRelayUrl = "wss://relay.ostrel.example/agent";
export const kSettingsSchema = "ostrel.node.config.v1";

export function defaultSettings(): NodePreferences {
  return {
    schema: kSettingsSchema,
    relayUrl: kDefaultRelayUrl,
    deviceName: "",
    models: [],
    installedModels: [],
    launchAtLogin: false,
  };
}

export interface NodeStatus {
  connected: boolean;
  running: boolean;
  message?: string;
  authRequired?: boolean;
}

export const kInitialNodeStatus: NodeStatus = { connected: false, running: false };

export interface ControlStatus {
  running: boolean;
  phase: string;
  message: string;
  accepting: boolean;
}

export const kInitialControlStatus: ControlStatus = {
  running: false,
  phase: "stopped",
  message: "stopped",
  accepting: false,
};

// `model` and `error` are optional members: an entry that carries one (even as null) overrides the
// value already listed when merged; one that omits it keeps the old value.
export interface ActivityEntry {
  id: string;
  title: string;
  subtitle: string;
  status: string;
  model?: string | null;
  error?: string | null;
  updatedAt: number;
}

export type LogLevel = "info" | "warning" | "error";

// A "node:log" line keeps the level the node sent; the page's own lines are "error" or "warning".
export interface LogLine {
  level: LogLevel | string;
  message: string;
}

export interface RuntimeCandidate {
  path: string;
  source: string;
  version: string | null;
  contract: string;
  features: string[];
  selected: boolean;
  reason: string | null;
}

export interface RuntimeResolution {
  selectedPath: string | null;
  selectedVersion: string | null;
  pinned: boolean;
  conflict: boolean;
  selectionReason: string;
  candidates: RuntimeCandidate[];
}

export interface DeviceAuthStart {
  device_code: string;
  user_code: string;
  verification_uri: string;
  verification_uri_complete: string | null;
  interval: number;
  expires_in: number;
}

export type SignInState =
  | { status: "idle" }
  | { status: "starting" }
  | { status: "pending"; userCode: string; verificationUrl: string }
  | { status: "failed"; message: string };

export interface CapabilityPack {
  id: string;
  title: string;
  description: string;
  version: string | null;
  installed: boolean;
  ready: boolean;
  installable: boolean;
  commands: string[];
  missingCommands: string[];
}

export interface ModelDiscovery {
  installedModels: string[];
  capabilityModels: string[];
}
