/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    fontFamily: {
      sans: ["system-ui", "sans-serif"],
      mono: ["Consolas", "monospace"],
    },
    extend: {
      colors: {
        slate: {
          650: "#2e3c52",
          725: "#222f44",
          750: "#1f2b40",
          775: "#1b263b",
          825: "#192438",
          850: "#152034",
        },
      },
    },
  },
  plugins: [],
};
