// Locale pack: English (United States). Source lines are the page's English wording (white space collapsed).
TolvaI18n.register('en', {
  lines: {
    "Nothing on this board yet.": "This board is empty for now.",
    "Finalized conversations kept on this computer.": "Finished conversations saved on this computer.",
    "Facts you allowed Tolva to read on this computer.": "What you let Tolva read on this computer.",
    "Tolva keeps your private work on this computer. First it looks at this computer to plan what it can run here.": "Your private work stays on this computer. First, Tolva checks what this computer can run.",
    "Plan: this computer only, with the personal starter plan.": "Plan: just this computer, on the personal starter plan.",
    "No module holds a capability yet.": "No module can do anything yet."
  },
  rules: [
    { from: "^(\\d+) decisions wait for you\\.$", to: "$1 decisions are waiting for you." },
    { from: "^Observed (.+) ago$", to: "Checked $1 ago" },
    { from: "^Your preferences are saved\\. Closing in (\\d+) s\\.$", to: "Saved. This closes in $1 s." }
  ]
});
