// Signing in through the login page, as the browser tests start most of their walks.
import { watchPage } from './harness.mjs';

// A fresh German desktop context signed in as `username`; its page, watched for problems.
// `context` adds options of the browser context (acceptDownloads, a colour scheme...).
export async function signIn(browser, server, problems, { username = 'admin', password = 'admin-pass-1', context = {} } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'de-DE', ...context });
  const page = await ctx.newPage();
  watchPage(page, problems);
  await page.goto(server.url + '/login');
  await page.fill('input[name="username"]', username);
  await page.fill('input[name="password"]', password);
  await page.click('#login-submit');
  await page.waitForURL((u) => !u.pathname.startsWith('/login'), { timeout: 15000 });
  return page;
}
