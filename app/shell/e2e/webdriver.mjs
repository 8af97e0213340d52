// A small WebDriver client for driving tovimar-desktop through WebKitWebDriver.
//
// Node's own fetch speaks WebDriver's HTTP protocol, so no package is needed. startDriver() starts
// WebKitWebDriver on a free loopback port with the environment the program should see (its own
// HOME, runtime folder, D-Bus and display); driver.open() starts the program with --automation and
// gives a Session to execute scripts, find and click elements and take screenshots. Everything
// started here is ended by its process id.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { setTimeout as sleep } from "node:timers/promises";

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class WebDriverError extends Error {
  constructor(command, value) {
    super(`${command}: ${value?.error ?? "error"}: ${value?.message ?? JSON.stringify(value)}`);
    this.webdriver = value?.error;
  }
}

export async function startDriver({ env = process.env, log = null } = {}) {
  const port = await freePort();
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const output = [];
  const keep = (chunk) => {
    output.push(chunk.toString());
    if (log) log(chunk.toString());
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) {
      throw new Error(`WebKitWebDriver ended: ${output.join("")}`);
    }
    try {
      const status = await (await fetch(`${base}/status`)).json();
      if (status.value?.ready) {
        return new Driver(base, child, output);
      }
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  child.kill();
  throw new Error("WebKitWebDriver did not start");
}

async function call(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await response.json();
  if (!response.ok) {
    throw new WebDriverError(`${method} ${path}`, reply.value);
  }
  return reply.value;
}

export class Driver {
  constructor(base, child, output) {
    this.base = base;
    this.child = child;
    this.output = output;
  }

  // Starts the program (`binary` with --automation and `args`) and opens a session on its window.
  async open(binary, args = []) {
    const value = await call(this.base, "POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
        },
      },
    });
    return new Session(this.base, value.sessionId);
  }

  async stop() {
    if (this.child.exitCode === null) {
      const ended = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.kill("SIGTERM");
      await ended;
    }
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  command(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs a function body in the page; its return value (JSON) comes back.
  execute(script, ...args) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  // Runs a function body whose last argument is a callback to call with the result.
  executeAsync(script, ...args) {
    return this.command("POST", "/execute/async", { script, args });
  }

  // window.tovimar.invoke(name, args) from inside the page: {ok, value} or {ok: false, error}
  // with the rejection exactly as the page receives it (and its type).
  invoke(name, args = {}) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.tovimar.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error, type: typeof error }));`,
      name,
      args,
    );
  }

  setTimeouts(scriptMs) {
    return this.command("POST", "/timeouts", { script: scriptMs });
  }

  url() {
    return this.command("GET", "/url");
  }

  navigate(url) {
    return this.command("POST", "/url", { url });
  }

  async find(selector) {
    const value = await this.command("POST", "/element", { using: "css selector", value: selector });
    return Object.values(value)[0];
  }

  click(element) {
    return this.command("POST", `/element/${element}/click`, {});
  }

  // Waits until `script` (a function body) returns something truthy; its value.
  async waitFor(script, { what = "a condition", tries = 400, every = 50 } = {}, ...args) {
    for (let i = 0; i < tries; i++) {
      const value = await this.execute(script, ...args);
      if (value) return value;
      await sleep(every);
    }
    throw new Error(`gave up waiting for ${what}`);
  }

  async screenshot() {
    return Buffer.from(await this.command("GET", "/screenshot"), "base64");
  }

  async close() {
    try {
      await call(this.base, "DELETE", `/session/${this.id}`);
    } catch {
      // the program may have ended already
    }
  }
}
