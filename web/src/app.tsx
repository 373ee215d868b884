import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { jobActivityEntry, mergeActivity, nowSeconds, relayActivityEntries } from "./activity";
import { createAutosave } from "./autosave";
import { errorText, nodeBridge } from "./bridge";
import { packBusyMarker, packList } from "./capabilities";
import {
  devicePollArgs,
  inspectRuntimeArgs,
  installPackArgs,
  saveConfigArgs,
  startNodeArgs,
  verificationUrl,
} from "./commands";
import { diagnosticsSnapshot } from "./diagnostics";
import { afterDrawn, createFirstAnswers } from "./first_draw";
import { settingsAfterScan } from "./models";
import { runtimeNotice } from "./notices";
import { appendLog, logLineFromEvent } from "./page_log";
import { displayPhase, headerActions, phaseText, type DisplayPhase, type HeaderAction } from "./phase";
import { createRepeating, kActivityPollMs } from "./repeating";
import { controlStatusFromEvent, nodeStatusFromEvent, signInAfterStatus } from "./status_events";
import {
  defaultSettings,
  kInitialControlStatus,
  kInitialNodeStatus,
  type ActivityEntry,
  type CapabilityPack,
  type ControlStatus,
  type DeviceAuthStart,
  type LogLine,
  type NodePreferences,
  type NodeStatus,
  type RuntimeResolution,
  type SignInState,
} from "./types";
import { ActivityView } from "./views/activity_view";
import { CapabilitiesView } from "./views/capabilities_view";
import { HeaderActions } from "./views/header_actions";
import { ModelsView } from "./views/models_view";
import { RuntimeNoticeBanner } from "./views/runtime_notice";
import { SettingsView } from "./views/settings_view";
import { SignedOutView } from "./views/signed_out";
import { TabBar, type Tab } from "./views/tab_bar";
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

export type { Tab };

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
  const [activity, setActivity] = useState<ActivityEntry[]>([]);
  const [packs, setPacks] = useState<CapabilityPack[]>([]);
  const [resolution, setResolution] = useState<RuntimeResolution | null>(null);
  const [log, setLog] = useState<LogLine[]>([]);
  const [snapshot, setSnapshot] = useState<string[]>([]);
  const [modelFilter, setModelFilter] = useState("");
  // Bumped to redraw the launch-at-login box from the settings after the service refused a change.
  const [, setLaunchRedraws] = useState(0);
  const [tab, setTab] = useState<Tab>("activity");
  const [busy, setBusy] = useState("");
  // Set in the render that shows the node's first answers; the shell is told once that one is drawn.
  const [answered, setAnswered] = useState(false);
  const firstAnswers = useMemo(() => createFirstAnswers(), []);
  const arrived = (name: string) => {
    if (firstAnswers.arrive(name)) setAnswered(true);
  };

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
    // A listener is handed the kept payload before its listening resolves.
    for (const name of kEvents) {
      bridge.listen(name, handlers[name]).then(
        (remove) => {
          if (!live) return remove();
          removers.push(remove);
          arrived(name);
        },
        () => live && arrived(name),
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
      (auth) => {
        if (!live) return;
        setSignedIn((auth as { signed_in?: unknown } | null)?.signed_in === true);
        arrived("auth_status");
      },
      () => live && arrived("auth_status"),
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

  useLayoutEffect(() => {
    if (answered) afterDrawn(() => void bridge.drawn().catch(() => undefined));
  }, [answered, bridge]);

  useEffect(() => {
    if (settingsLoaded) autosave.schedule(settings);
  }, [settings, settingsLoaded, autosave]);

  const fetchActivity = () =>
    bridge.invoke("list_relay_activity").then((found) => {
      const entries = relayActivityEntries(found);
      if (entries) setActivity((list) => mergeActivity(list, entries));
    });
  const fetchPacks = () =>
    bridge.invoke("list_capability_packs").then((found) => {
      const list = packList(found);
      if (list) setPacks(list);
    });

  // While signed in: both lists once, then the activity every 15 s (its failures ignored). Only the
  // first failure of the first two fetches is logged.
  useEffect(() => {
    if (!signedIn) return;
    let warned = false;
    const warnOnce = (e: unknown) => {
      if (warned) return;
      warned = true;
      addLog("warning", errorText(e));
    };
    fetchActivity().catch(warnOnce);
    fetchPacks().catch(warnOnce);
    const poll = createRepeating(() => {
      fetchActivity().catch(() => undefined);
    }, kActivityPollMs);
    poll.start();
    return () => poll.stop();
  }, [signedIn, bridge]);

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

  const onInstall = (pack: CapabilityPack) =>
    void runAction(packBusyMarker(pack), () =>
      bridge.invoke("install_capability_pack", installPackArgs(pack.id)).then(
        (found) => {
          const list = packList(found);
          if (list) setPacks(list);
        },
        (e) => addLog("error", errorText(e)),
      ),
    );

  const onScanModels = () =>
    void runAction("models", () =>
      bridge.invoke("discover_models").then(
        (found) => setSettings((current) => settingsAfterScan(current, found) ?? current),
        (e) => addLog("error", errorText(e)),
      ),
    );

  const onRescan = () =>
    void runAction("runtime", () =>
      bridge.invoke("inspect_runtime_binaries", inspectRuntimeArgs(true)).then(
        (found) => setResolution(found as RuntimeResolution),
        (e) => addLog("error", errorText(e)),
      ),
    );

  const onSignOut = () =>
    void runAction("sign-out", () =>
      bridge.invoke("sign_out").then(
        () => setSignedIn(false),
        () => undefined,
      ),
    );

  // The box shows the settings' value: it changes only when the service did as asked.
  const onLaunchAtLogin = (wanted: boolean) => {
    const change = wanted ? bridge.autostart.enable() : bridge.autostart.disable();
    change.then(
      () => setSettings((current) => ({ ...current, launchAtLogin: wanted })),
      () => setLaunchRedraws((n) => n + 1),
    );
  };

  const onEdit = (change: Partial<NodePreferences>) => setSettings((current) => ({ ...current, ...change }));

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
    main = <VerificationView userCode={signIn.userCode} url={url} onOpen={() => openUrl(url)} />;
  } else if (signedIn) {
    let view: ComponentChildren;
    if (tab === "activity") {
      view = (
        <ActivityView
          entries={activity}
          controlMessage={controlStatus.message}
          busy={busy}
          nowSeconds={nowSeconds()}
          onRefresh={() => void fetchActivity().catch(() => undefined)}
        />
      );
    } else if (tab === "capabilities") {
      view = (
        <CapabilitiesView
          packs={packs}
          busy={busy}
          onScan={() => void fetchPacks().catch(() => undefined)}
          onInstall={onInstall}
        />
      );
    } else if (tab === "models") {
      view = (
        <ModelsView
          settings={settings}
          filter={modelFilter}
          busy={busy}
          running={nodeStatus.running}
          onFilter={setModelFilter}
          onScan={onScanModels}
        />
      );
    } else {
      view = (
        <SettingsView
          settings={settings}
          resolution={resolution}
          running={nodeStatus.running}
          busy={busy}
          snapshot={snapshot}
          onEdit={onEdit}
          onLaunchAtLogin={onLaunchAtLogin}
          onRescan={onRescan}
          onSignOut={onSignOut}
          onSnapshot={() => setSnapshot(diagnosticsSnapshot(log))}
        />
      );
    }
    main = (
      <section class="node-views" data-tab={tab}>
        <TabBar current={tab} onSelect={setTab} />
        {view}
      </section>
    );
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
