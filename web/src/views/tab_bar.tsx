import type { ComponentChildren } from "preact";
import { Activity, Blocks, Cpu, Settings } from "lucide-preact";

export type Tab = "activity" | "capabilities" | "models" | "settings";

const kTabs: Array<{ id: Tab; label: string; icon: ComponentChildren }> = [
  { id: "activity", label: "Activity", icon: <Activity size={18} aria-hidden="true" /> },
  { id: "capabilities", label: "Capabilities", icon: <Blocks size={18} aria-hidden="true" /> },
  { id: "models", label: "Models", icon: <Cpu size={18} aria-hidden="true" /> },
  { id: "settings", label: "Settings", icon: <Settings size={18} aria-hidden="true" /> },
];

interface TabBarProps {
  current: Tab;
  onSelect: (tab: Tab) => void;
}

// Narrow windows hide the labels; each tab keeps its name for assistive technology.
export function TabBar({ current, onSelect }: TabBarProps) {
  return (
    <div class="tab-bar" role="tablist" aria-label="Node views">
      {kTabs.map((tab) => (
        <button
          key={tab.id}
          type="button"
          role="tab"
          class={tab.id === current ? "tab current" : "tab"}
          aria-selected={tab.id === current}
          aria-label={tab.label}
          onClick={() => onSelect(tab.id)}
        >
          {tab.icon}
          <span class="tab-label">{tab.label}</span>
        </button>
      ))}
    </div>
  );
}
