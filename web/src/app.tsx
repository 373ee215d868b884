import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { jobActivityEntry, mergeActivity, nowSeconds } from "./activity";
import { createAutosave } from "./autosave";
import { errorText, nodeBridge } from "./bridge";
import { devicePollArgs, inspectRuntimeArgs, saveConfigArgs, startNodeArgs, verificationUrl } from "./commands";
import { runtimeNotice } from "./notices";
import { appendLog, logLineFromEvent } from "./page_log";
import { displayPhase, headerActions, phaseText, type DisplayPhase, type HeaderAction } from "./phase";
import { controlStatusFromEvent, nodeStatusFromEvent, signInAfterStatus } from "./status_events";
import {
  defaultSettings,
  kInitialControlStatus,
  kInitialNodeStatus,
  type ActivityEntry,
  type ControlStatus,
  type DeviceAuthStart,
  type LogLine,
  type NodePreferences,
  type NodeStatus,
  type RuntimeResolution,
  type SignInState,
} from "./types";
import { HeaderActions } from "./views/header_actions";
import { RuntimeNoticeBanner } from "./views/runtime_notice";
import { SignedOutView } from "./views/signed_out";
import { VerificationView } from "./views/verification";

export type StatusMark = DisplayPhase;

interface FrameProps {
  mark: StatusMark;
  phaseText: string;
  actions?: ComponentChildren;
  notice?: ComponentChildren;
  children?: ComponentChildren;
}

// The page frame: header (status mark, heading, phase text, actions), an optional notice, one main area.
export function Frame({ mark, phaseText, actions, notice, children }: FrameProps) {
  return (
    <div class="shell">
      <header class="topbar">
        <div class="identity">
          <span class={`status-mark ${mark}`} aria-hidden="true" />
          <div>
            <h1>ostrel Node</h1>
            <p class="phase">{phaseText}</p>
          </div>
        </div>
        {actions ? <div class="actions">{actions}</div> : null}
      </header>
      {notice}
      <main class="main-area">{children}</main>
    </div>
  );
}

export type Tab = "activity" | "capabilities" | "models" | "settings";

// A load that yields no record counts as failed: saving defaults back would overwrite the settings.
const kNoSettingsRecord = "load_node_config returned no settings record";

const kEvents = ["node:status", "node:control-status", "node:job", "node:log"] as const;

// The page's one stateful component: every view reads the state kept here.
export function App() {
  const bridge = useMemo(() => nodeBridge(), []);
  const [settings, setSettings] = useState<NodePreferences>(defaultSettings);
  const [settingsLoaded, setSettingsLoaded] = useState(false);
  const [signedIn, setSignedIn] = useState(false);
  const [signIn, setSignIn] = useState<SignInState>({ status: "idle" });
  const [nodeStatus, setNodeStatus] = useState<NodeStatus>(kInitialNodeStatus);
  const [controlStatus, setControlStatus] = useState<ControlStatus>(kInitialControlStatus);
  const [, setActivity] = useState<ActivityEntry[]>([]);
  const [resolution, setResolution] = useState<RuntimeResolution | null>(null);
  const [, setLog] = useState<LogLine[]>([]);
  const [tab, setTab] = useState<Tab>("activity");
  const [busy, setBusy] = useState("");

  // Actions that outlive a render (the sign-in flow) read the settings as they are when they get there.
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  const addLog = (level: "error" | "warning", message: string) =>
    setLog((log) => appendLog(log, { level, message }));

  const autosave = useMemo(
    () =>
      createAutosave<NodePreferences>((value) => {
        bridge.invoke("save_node_config", saveConfigArgs(value)).catch((e) => addLog("error", errorText(e)));
      }),
    [bridge],
  );

  useEffect(() => {
    let live = true;
    const removers: Array<() => void> = [];
    const handlers: Record<(typeof kEvents)[number], (payload: unknown) => void> = {
      "node:status": (payload) => {
        const status = nodeStatusFromEvent(payload);
        setNodeStatus(status);
        const forced = signInAfterStatus(status);
        if (forced) {
          setSignedIn(false);
          setSignIn(forced);
        }
      },
      "node:control-status": (payload) => setControlStatus(controlStatusFromEvent(payload)),
      "node:job": (payload) => {
        const entry = jobActivityEntry(payload, nowSeconds());
        if (entry) setActivity((list) => mergeActivity(list, [entry]));
      },
      "node:log": (payload) => {
        const line = logLineFromEvent(payload);
        if (line) setLog((log) => appendLog(log, line));
      },
    };
    for (const name of kEvents) {
      bridge.listen(name, handlers[name]).then(
        (remove) => (live ? removers.push(remove) : remove()),
        () => undefined,
      );
    }

    // The four start-up calls run at once. Only a loaded record may be saved back: a failed load leaves
    // the flag unset, so defaults never overwrite the settings file.
    bridge.invoke("load_node_config").then(
      async (loaded) => {
        if (typeof loaded !== "object" || loaded === null || Array.isArray(loaded)) {
          if (live) addLog("error", kNoSettingsRecord);
          return;
        }
        const record: NodePreferences = { ...defaultSettings(), ...(loaded as Partial<NodePreferences>) };
        try {
          const enabled = await bridge.autostart.isEnabled();
          if (typeof enabled === "boolean") record.launchAtLogin = enabled;
        } catch {
          // the loaded value stays
        }
        if (!live) return;
        setSettings(record);
        setSettingsLoaded(true);
      },
      (e) => live && addLog("error", errorText(e)),
    );
    bridge.invoke("node_running").then(
      (running) => live && setNodeStatus((status) => ({ ...status, running: running === true })),
      () => undefined,
    );
    bridge.invoke("auth_status").then(
      (auth) => live && setSignedIn((auth as { signed_in?: unknown } | null)?.signed_in === true),
      () => undefined,
    );
    bridge.invoke("inspect_runtime_binaries", inspectRuntimeArgs(false)).then(
      (found) => live && setResolution(found as RuntimeResolution),
      () => undefined,
    );

    return () => {
      live = false;
      autosave.cancel();
      for (const remove of removers) remove();
    };
  }, [bridge, autosave]);

  useEffect(() => {
    if (settingsLoaded) autosave.schedule(settings);
  }, [settings, settingsLoaded, autosave]);

  // One marker for every action: whichever ends first clears it.
  const runAction = async (name: string, action: () => Promise<void>) => {
    setBusy(name);
    try {
      await action();
    } finally {
      setBusy("");
    }
  };

  const startNode = () => bridge.invoke("start_node", startNodeArgs(settingsRef.current));

  const onHeaderAction = (action: HeaderAction) => {
    const calls: Record<HeaderAction, () => Promise<void>> = {
      start: () => startNode().then(() => undefined, (e) => addLog("error", errorText(e))),
      drain: () => bridge.invoke("drain_node").then(() => undefined, () => undefined),
      resume: () => bridge.invoke("resume_node").then(() => undefined, () => undefined),
      stop: () => bridge.invoke("stop_node").then(() => undefined, () => undefined),
    };
    void runAction(action, calls[action]);
  };

  const openUrl = (url: string) => {
    bridge.openUrl(url).catch(() => undefined);
  };

  // Device-code sign-in: what is done stays done, so a failed start leaves the page signed in.
  const onSignIn = () =>
    void runAction("auth", async () => {
      setSignIn({ status: "starting" });
      try {
        const start = (await bridge.invoke("device_auth_start")) as DeviceAuthStart;
        const url = verificationUrl(start);
        setSignIn({ status: "pending", userCode: start.user_code, verificationUrl: url });
        openUrl(url);
        await bridge.invoke("device_auth_poll", devicePollArgs(start));
        setSignedIn(true);
        setSignIn({ status: "idle" });
        await startNode();
      } catch (e) {
        setSignIn({ status: "failed", message: errorText(e) });
      }
    });

  const phase = displayPhase(nodeStatus, controlStatus);
  const actions = headerActions(signedIn, nodeStatus, phase);
  const notice = runtimeNotice(resolution);

  let main: ComponentChildren;
  if (signIn.status === "pending") {
    const url = signIn.verificationUrl;
    main = <VerificationView userCode={signIn.userCode} onOpen={() => openUrl(url)} />;
  } else if (signedIn) {
    main = <section class="node-views" data-tab={tab} />;
  } else {
    main = <SignedOutView signIn={signIn} busy={busy} onSignIn={onSignIn} />;
  }

  return (
    <Frame
      mark={phase}
      phaseText={phaseText(phase, nodeStatus)}
      actions={actions.length > 0 ? <HeaderActions actions={actions} busy={busy} onAction={onHeaderAction} /> : null}
      notice={
        notice ? <RuntimeNoticeBanner notice={notice} signedIn={signedIn} onReview={() => setTab("settings")} /> : null
      }
    >
      {main}
    </Frame>
  );
}
