import logo from "./assets/128x128@2x.png";

export function AppRoot() {
  return (
    <div class="flex min-h-screen flex-col items-center px-8 py-10">
      <img src={logo} alt="" class="size-16" />
      <h1 class="text-xl font-semibold">Vórlix Fichiers</h1>
      <p class="text-xs text-slate-500">Vos fichiers, chez vous, partout.</p>
    </div>
  );
}
