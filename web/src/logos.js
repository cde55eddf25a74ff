// The build step rewrites these paths to the logos' hashed keys in the asset table.
export const logoLightUrl = "/assets/logo-light.svg";
export const logoDarkUrl = "/assets/logo-dark.svg";
