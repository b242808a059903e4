import { greet } from "./chunk.js";

const root = document.getElementById("root");
root.textContent = greet("fixture");
